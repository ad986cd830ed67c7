// MAX_POOL_2D and AVERAGE_POOL_2D: hand-computed reference results, the
// fast paths against the reference kernel over sweeps (and, for the
// runtime's own max pool, bit for bit on special values), prepare errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/op_util.h"
#include "kernels/optimized/max_pool.h"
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
  // clang-format off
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
  // clang-format on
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
  const Activation acts[] = {Activation::kNone, Activation::kRelu, Activation::kReluN1To1, Activation::kRelu6};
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
                         << (max ? "max" : "avg") << " c " << channels << " window " << w[0] << "x" << w[1]
                         << " stride " << stride << " pad " << static_cast<int>(padding) << " act "
                         << static_cast<int>(act) << " in " << batch << "x" << in_h << "x" << in_w);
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
              // XNNPACK has no 1x1 windows (the reference kernel runs them);
              // the runtime's own max pool takes every window.
              const bool own = max && optimized::MaxPoolSupported();
              ASSERT_EQ(state->FastPathReady(), fast != 0 && (own || w[0] * w[1] > 1));
              ASSERT_EQ(h.Eval(), kTfLiteOk);
              results[fast] = h.values(out);
            }
            EXPECT_EQ(FirstMismatch(results[1], results[0], 1e-5f, 1e-5f), -1);
          }
}

// FMAX and FMIN as AArch64 has them: NaN if either is NaN, +0 over -0.
float Fmax(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
float Fmin(float a, float b) { return -Fmax(-a, -b); }

// The runtime's own max pool (AArch64) gives the bits of XNNPACK's NEON
// kernel, which it replaces, where NaN, infinities and zeros of both signs
// are among the values: FMAX over the window, then the clamp as FMAX and
// FMIN. (The reference kernel skips NaN instead.)
TEST(MaxPoolFast, NonFiniteAndSignedZerosAsXnnpackNeon) {
  if (!optimized::MaxPoolSupported()) GTEST_SKIP() << "no max pool kernel of the runtime's own on this CPU";
  std::mt19937 rng(11);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 0.0f};
  struct Case {
    int channels, window, stride;
    Padding padding;
    Activation act;
  };
  const Case cases[] = {
      {1, 2, 2, Padding::kSame, Activation::kNone},   {3, 3, 2, Padding::kValid, Activation::kRelu},
      {4, 2, 2, Padding::kSame, Activation::kRelu6},  {10, 2, 2, Padding::kSame, Activation::kNone},
      {10, 3, 2, Padding::kValid, Activation::kRelu}, {28, 3, 2, Padding::kSame, Activation::kReluN1To1},
      {7, 1, 1, Padding::kValid, Activation::kRelu},  {6, 2, 3, Padding::kSame, Activation::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "c " << c.channels << " window " << c.window << " stride " << c.stride);
    const int in_h = 9, in_w = 11, C = c.channels;
    std::vector<float> input = RandomFloats(static_cast<size_t>(in_h) * in_w * C, rng, -2.0f, 2.0f);
    for (size_t k = 0; k < input.size(); k += 3) input[k] = specials[(k / 3) % 5];
    OpRunner h(ops::Register_MAX_POOL_2D());
    const int in = h.Input({1, in_h, in_w, C}, input);
    const int out = h.Output();
    h.Node({in}, {out}, PoolOptions(c.padding, c.window, c.window, c.stride, c.stride, c.act));
    ASSERT_EQ(h.Bind(true), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    const std::vector<float> got = h.values(out);
    const TfLiteTensor* o = h.tensor(out);
    const int out_h = o->dims->data[1], out_w = o->dims->data[2];
    ActivationRange range;
    ASSERT_TRUE(GetActivationRange(c.act, &range));
    // The window's placement as the reference computes it (SAME pads before
    // by half the excess).
    const int pad_h = c.padding == Padding::kSame ? std::max((out_h - 1) * c.stride + c.window - in_h, 0) / 2 : 0;
    const int pad_w = c.padding == Padding::kSame ? std::max((out_w - 1) * c.stride + c.window - in_w, 0) / 2 : 0;
    for (int y = 0; y < out_h; ++y)
      for (int x = 0; x < out_w; ++x)
        for (int ch = 0; ch < C; ++ch) {
          const int y0 = std::max(y * c.stride - pad_h, 0), y1 = std::min(y * c.stride - pad_h + c.window, in_h);
          const int x0 = std::max(x * c.stride - pad_w, 0), x1 = std::min(x * c.stride - pad_w + c.window, in_w);
          float m = input[(static_cast<size_t>(y0) * in_w + x0) * C + ch];
          for (int iy = y0; iy < y1; ++iy)
            for (int ix = x0; ix < x1; ++ix) m = Fmax(m, input[(static_cast<size_t>(iy) * in_w + ix) * C + ch]);
          m = Fmin(Fmax(m, range.min), range.max);
          const float g = got[(static_cast<size_t>(y) * out_w + x) * C + ch];
          EXPECT_TRUE((std::isnan(g) && std::isnan(m)) || std::memcmp(&g, &m, sizeof(float)) == 0)
              << "at " << y << "," << x << "," << ch << ": " << g << " expected " << m;
        }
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
  // clang-format off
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
  // clang-format on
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
