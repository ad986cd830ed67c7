// FULLY_CONNECTED and PRELU: hand-computed reference results, the XNNPACK
// path against the reference kernel over sweeps, prepare errors.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "kernels/op_util.h"
#include "op_test_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::FirstMismatch;
using testing::OpRunner;
using testing::RandomFloats;

TEST(FullyConnectedReference, HandComputed) {
  struct Case {
    const char* name;
    std::vector<int> input_shape;
    bool keep_num_dims;
    Activation act;
    std::vector<int> out_shape;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"rows", {2, 3}, false, Activation::kNone, {2, 2}, {-1, 2, -1, 6.5f}},
      {"flattened", {1, 2, 3}, false, Activation::kRelu, {2, 2}, {0, 2, 0, 6.5f}},
      {"keep_num_dims", {1, 2, 3}, true, Activation::kRelu6, {1, 2, 2}, {0, 2, 0, 6}},
      // [6] read as two rows of three.
      {"rank1", {6}, false, Activation::kReluN1To1, {2, 2}, {-1, 1, -1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner h(ops::Register_FULLY_CONNECTED());
    const int in = h.Input(c.input_shape, {1, 2, 3, 4, 5, 6});
    const int w = h.Input({2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f}, true);
    const int b = h.Input({2}, {1, -1}, true);
    const int out = h.Output();
    OpOptions o;
    o.keep_num_dims = c.keep_num_dims;
    o.activation = c.act;
    h.Node({in, w, b}, {out}, o);
    ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    EXPECT_EQ(h.shape(out), c.out_shape);
    EXPECT_EQ(h.values(out), c.expected);
  }
}

TEST(FullyConnectedFast, MatchesReference) {
  std::mt19937 rng(5);
  const Activation acts[] = {Activation::kNone, Activation::kRelu, Activation::kReluN1To1, Activation::kRelu6};
  int n = 0;
  for (int batch : {1, 2, 5})
    for (int input_size : {1, 3, 16, 17, 128, 1152})
      for (int units : {1, 2, 4, 10, 33, 256}) {
        const bool bias = n % 3 != 0;
        const Activation act = acts[n % 4];
        ++n;
        SCOPED_TRACE(::testing::Message() << "batch " << batch << " in " << input_size << " units " << units << " bias "
                                          << bias << " act " << static_cast<int>(act));
        const std::vector<float> input = RandomFloats(static_cast<size_t>(batch) * input_size, rng);
        const std::vector<float> weights = RandomFloats(static_cast<size_t>(units) * input_size, rng);
        const std::vector<float> b = RandomFloats(static_cast<size_t>(units), rng);
        std::vector<float> results[2];
        for (int fast = 0; fast < 2; ++fast) {
          OpRunner h(ops::Register_FULLY_CONNECTED());
          const int in = h.Input({batch, input_size}, input);
          const int w = h.Input({units, input_size}, weights, true);
          const int bt = bias ? h.Input({units}, b, true) : -1;
          const int out = h.Output();
          OpOptions o;
          o.activation = act;
          h.Node({in, w, bt}, {out}, o);
          ASSERT_EQ(h.Bind(fast != 0), kTfLiteOk) << h.error();
          ASSERT_EQ(static_cast<const XnnNodeState*>(h.node().state.get())->op != nullptr, fast != 0);
          ASSERT_EQ(h.Eval(), kTfLiteOk);
          results[fast] = h.values(out);
        }
        EXPECT_EQ(FirstMismatch(results[1], results[0], 1e-4f, 1e-4f), -1);
      }
}

TEST(PreluReference, HandComputed) {
  struct Case {
    const char* name;
    std::vector<int> input_shape, alpha_shape;
    std::vector<float> alpha, expected;
  };
  const std::vector<float> input = {-1, 2, -3, 4, -5, 6};
  const Case cases[] = {
      {"per_channel", {1, 1, 2, 3}, {1, 1, 3}, {0.1f, 0.2f, 0.3f}, {-0.1f, 2, -0.9f, 4, -1.0f, 6}},
      {"rank1", {1, 2, 3}, {3}, {0.1f, 0.2f, 0.3f}, {-0.1f, 2, -0.9f, 4, -1.0f, 6}},
      {"scalar_like", {2, 3}, {1}, {0.5f}, {-0.5f, 2, -1.5f, 4, -2.5f, 6}},
      {"per_row", {2, 3}, {2, 1}, {0.5f, 2.0f}, {-0.5f, 2, -1.5f, 4, -10, 6}},
      {"full", {2, 3}, {2, 3}, {1, 2, 3, 4, 5, 6}, {-1, 2, -9, 4, -25, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int fast = 0; fast < 2; ++fast) {
      OpRunner h(ops::Register_PRELU());
      const int in = h.Input(c.input_shape, input);
      const int a = h.Input(c.alpha_shape, c.alpha, true);
      const int out = h.Output();
      h.Node({in, a}, {out}, OpOptions());
      ASSERT_EQ(h.Bind(fast != 0), kTfLiteOk) << h.error();
      ASSERT_EQ(h.Eval(), kTfLiteOk);
      EXPECT_EQ(h.shape(out), c.input_shape);
      EXPECT_EQ(FirstMismatch(h.values(out), c.expected, 1e-6f, 1e-6f), -1) << "fast " << fast;
    }
  }
}

TEST(PreluFast, MatchesReference) {
  std::mt19937 rng(11);
  for (int channels : {1, 2, 3, 7, 10, 16, 17, 32, 64, 129})
    for (int batch : {1, 2})
      for (bool rank1_alpha : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "channels " << channels << " batch " << batch << " rank1 alpha " << rank1_alpha);
        const std::vector<int> shape = {batch, 5, 7, channels};
        std::vector<float> input = RandomFloats(static_cast<size_t>(batch) * 35 * channels, rng);
        // Values whose sign test matters: NaN, infinities, both zeros.
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 0.0f, -0.0f};
        for (size_t k = 0; k < input.size(); k += 13) input[k] = specials[(k / 13) % 5];
        const std::vector<float> alpha = RandomFloats(static_cast<size_t>(channels), rng, 0.0f, 1.0f);
        std::vector<float> results[2];
        for (int fast = 0; fast < 2; ++fast) {
          OpRunner h(ops::Register_PRELU());
          const int in = h.Input(shape, input);
          const int a =
              h.Input(rank1_alpha ? std::vector<int>{channels} : std::vector<int>{1, 1, channels}, alpha, true);
          const int out = h.Output();
          h.Node({in, a}, {out}, OpOptions());
          ASSERT_EQ(h.Bind(fast != 0), kTfLiteOk) << h.error();
          ASSERT_EQ(static_cast<const XnnNodeState*>(h.node().state.get())->FastPathReady(), fast != 0);
          ASSERT_EQ(h.Eval(), kTfLiteOk);
          results[fast] = h.values(out);
        }
        // Bit for bit: the same NaNs, infinities and signed zeros.
        ASSERT_EQ(results[1].size(), results[0].size());
        EXPECT_EQ(std::memcmp(results[1].data(), results[0].data(), results[0].size() * sizeof(float)), 0);
      }
}

TEST(DensePrepare, RejectsBadShapes) {
  struct Case {
    const char* name;
    const TfLiteRegistration* kernel;
    std::vector<int> input, second, bias;
    TfLiteType type;
    bool keep_num_dims;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"fc_rows", ops::Register_FULLY_CONNECTED(), {2, 5}, {4, 3}, {}, kTfLiteFloat32, false,
       "does not split into rows of 3"},
      {"fc_keep", ops::Register_FULLY_CONNECTED(), {3, 2}, {4, 3}, {}, kTfLiteFloat32, true,
       "must end in 3 values"},
      {"fc_weights_rank", ops::Register_FULLY_CONNECTED(), {2, 3}, {4, 3, 1}, {}, kTfLiteFloat32,
       false, "weights must have rank 2"},
      {"fc_bias", ops::Register_FULLY_CONNECTED(), {2, 3}, {4, 3}, {3}, kTfLiteFloat32, false,
       "does not match 4 units"},
      {"fc_type", ops::Register_FULLY_CONNECTED(), {2, 3}, {4, 3}, {}, kTfLiteInt8, false,
       "got INT8"},
      {"prelu_broadcast", ops::Register_PRELU(), {1, 4, 4, 3}, {4}, {}, kTfLiteFloat32, false,
       "does not broadcast"},
      {"prelu_rank", ops::Register_PRELU(), {3}, {1, 3}, {}, kTfLiteFloat32, false,
       "does not broadcast"},
      {"prelu_type", ops::Register_PRELU(), {1, 3}, {3}, {}, kTfLiteInt32, false, "got INT32"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner h(c.kernel);
    const int in = h.Tensor(c.type, c.input);
    const int second = h.Tensor(kTfLiteFloat32, c.second, true);
    std::vector<int> inputs = {in, second};
    if (!c.bias.empty()) inputs.push_back(h.Tensor(kTfLiteFloat32, c.bias, true));
    const int out = h.Output();
    OpOptions o;
    o.keep_num_dims = c.keep_num_dims;
    h.Node(inputs, {out}, o);
    EXPECT_EQ(h.Bind(true), kTfLiteError);
    EXPECT_NE(h.error().find(c.message), std::string::npos) << h.error();
  }
}

}  // namespace
}  // namespace rt
}  // namespace tflite
