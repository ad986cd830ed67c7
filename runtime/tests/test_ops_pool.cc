// MAX_POOL_2D and AVERAGE_POOL_2D: hand-computed reference results, the
// XNNPACK path against the reference kernel over sweeps, prepare errors.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/op_util.h"
#include "op_test_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::FirstMismatch;
using testing::OpRunner;
using testing::PoolOptions;
using testing::RandomFloats;

TEST(PoolReference, HandComputed) {
  struct Case {
    const char* name;
    bool max;
    OpOptions options;
    std::vector<int> out_shape;
    std::vector<float> expected;
  };
  // 3x3 input 1..9. SAME 2x2/2 pads one row and column after the input;
  // the average counts only the positions inside the input.
  const Case cases[] = {
      {"max_same", true, PoolOptions(Padding::kSame, 2, 2, 2, 2), {1, 2, 2, 1}, {5, 6, 8, 9}},
      {"avg_same", false, PoolOptions(Padding::kSame, 2, 2, 2, 2), {1, 2, 2, 1}, {3, 4.5f, 7.5f, 9}},
      {"max_valid", true, PoolOptions(Padding::kValid, 2, 2, 1, 1), {1, 2, 2, 1}, {5, 6, 8, 9}},
      {"avg_valid", false, PoolOptions(Padding::kValid, 2, 2, 1, 1), {1, 2, 2, 1}, {3, 4, 6, 7}},
      // SAME 3x3/1 pads one on each side.
      {"avg_same_3x3", false, PoolOptions(Padding::kSame, 3, 3, 1, 1), {1, 3, 3, 1},
       {3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7}},
      {"max_relu6", true, PoolOptions(Padding::kValid, 2, 2, 1, 1, Activation::kRelu6), {1, 2, 2, 1},
       {5, 6, 6, 6}},
      {"max_1x3_stride_2x1", true, PoolOptions(Padding::kValid, 1, 3, 2, 1), {1, 2, 1, 1}, {3, 9}},
  };
  const std::vector<float> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner h(c.max ? ops::Register_MAX_POOL_2D() : ops::Register_AVERAGE_POOL_2D());
    const int in = h.Input({1, 3, 3, 1}, nine);
    const int out = h.Output();
    h.Node({in}, {out}, c.options);
    ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    EXPECT_EQ(h.shape(out), c.out_shape);
    EXPECT_EQ(h.values(out), c.expected);
  }
}

TEST(PoolFast, MatchesReference) {
  std::mt19937 rng(7);
  const Activation acts[] = {Activation::kNone, Activation::kRelu, Activation::kReluN1To1,
                             Activation::kRelu6};
  const int windows[][2] = {{1, 1}, {2, 2}, {3, 3}, {2, 3}, {5, 5}};
  int n = 0;
  for (bool max : {true, false})
    for (int channels : {1, 2, 3, 10, 16, 17, 32})
      for (const auto& w : windows)
        for (int stride = 1; stride <= 2; ++stride)
          for (Padding padding : {Padding::kSame, Padding::kValid}) {
            const int batch = 1 + n % 2, in_h = 8 + n % 5, in_w = 9 + n % 3;
            const Activation act = acts[n % 4];
            ++n;
            SCOPED_TRACE(::testing::Message()
                         << (max ? "max" : "avg") << " c " << channels << " window " << w[0] << "x"
                         << w[1] << " stride " << stride << " pad " << static_cast<int>(padding)
                         << " act " << static_cast<int>(act) << " in " << batch << "x" << in_h << "x"
                         << in_w);
            const std::vector<float> input =
                RandomFloats(static_cast<size_t>(batch) * in_h * in_w * channels, rng, -2.0f, 8.0f);
            std::vector<float> results[2];
            for (int fast = 0; fast < 2; ++fast) {
              OpRunner h(max ? ops::Register_MAX_POOL_2D() : ops::Register_AVERAGE_POOL_2D());
              const int in = h.Input({batch, in_h, in_w, channels}, input);
              const int out = h.Output();
              h.Node({in}, {out}, PoolOptions(padding, w[0], w[1], stride, stride, act));
              ASSERT_EQ(h.Bind(fast != 0), kTfLiteOk) << h.error();
              const auto* state = static_cast<const XnnNodeState*>(h.node().state.get());
              // 1x1 windows always run on the reference kernel.
              ASSERT_EQ(state->op != nullptr, fast != 0 && w[0] * w[1] > 1);
              ASSERT_EQ(h.Eval(), kTfLiteOk);
              results[fast] = h.values(out);
            }
            EXPECT_EQ(FirstMismatch(results[1], results[0], 1e-5f, 1e-5f), -1);
          }
}

TEST(PoolPrepare, RejectsBadShapesAndOptions) {
  struct Case {
    const char* name;
    std::vector<int> input;
    TfLiteType type;
    OpOptions options;
    const char* message;
  };
  OpOptions sign = PoolOptions(Padding::kValid, 2, 2, 1, 1);
  sign.activation = Activation::kSignBit;
  const Case cases[] = {
      {"rank", {4, 4, 3}, kTfLiteFloat32, PoolOptions(Padding::kValid, 2, 2, 1, 1), "rank 4"},
      {"type", {1, 4, 4, 3}, kTfLiteUInt8, PoolOptions(Padding::kValid, 2, 2, 1, 1), "got UINT8"},
      {"window", {1, 4, 4, 3}, kTfLiteFloat32, PoolOptions(Padding::kValid, 0, 2, 1, 1),
       "window must be positive"},
      {"stride", {1, 4, 4, 3}, kTfLiteFloat32, PoolOptions(Padding::kValid, 2, 2, 1, -1),
       "strides must be positive"},
      {"too_small", {1, 4, 4, 3}, kTfLiteFloat32, PoolOptions(Padding::kValid, 5, 2, 1, 1),
       "does not fit the 4 x 4 input with VALID padding"},
      {"empty", {1, 0, 4, 3}, kTfLiteFloat32, PoolOptions(Padding::kSame, 2, 2, 1, 1),
       "empty spatial extent"},
      {"activation", {1, 4, 4, 3}, kTfLiteFloat32, sign, "fused activation SIGN_BIT"},
  };
  for (const Case& c : cases) {
    for (bool max : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (max ? " max" : " avg"));
      OpRunner h(max ? ops::Register_MAX_POOL_2D() : ops::Register_AVERAGE_POOL_2D());
      const int in = h.Tensor(c.type, c.input);
      const int out = h.Output();
      h.Node({in}, {out}, c.options);
      EXPECT_EQ(h.Bind(true), kTfLiteError);
      EXPECT_NE(h.error().find(c.message), std::string::npos) << h.error();
    }
  }
}

}  // namespace
}  // namespace rt
}  // namespace tflite
