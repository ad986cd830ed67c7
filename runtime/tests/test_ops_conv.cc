// CONV_2D and DEPTHWISE_CONV_2D: hand-computed reference results, the
// XNNPACK path against the reference kernel over sweeps, prepare errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/op_util.h"
#include "kernels/optimized/conv_direct.h"
#include "kernels/reference/conv.h"
#include "kernels/reference/depthwise_conv.h"
#include "op_test_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::OpRunner;
using testing::RandomFloats;
using testing::WindowOptions;

const std::vector<float> kNine = {1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(Conv2DReference, HandComputed) {
  struct Case {
    const char* name;
    Padding padding;
    int stride, dilation;
    float bias;
    Activation act;
    std::vector<int> out_shape;
    std::vector<float> expected;
  };
  // 3x3 input 1..9, 2x2 filter of ones.
  // clang-format off
  const Case cases[] = {
      {"valid", Padding::kValid, 1, 1, 0.0f, Activation::kNone, {1, 2, 2, 1}, {12, 16, 24, 28}},
      // SAME pads one row and column after the input, none before.
      {"same_relu", Padding::kSame, 1, 1, -10.0f, Activation::kRelu, {1, 3, 3, 1},
       {2, 6, 0, 14, 18, 5, 5, 7, 0}},
      {"same_stride2", Padding::kSame, 2, 1, 0.0f, Activation::kNone, {1, 2, 2, 1}, {12, 9, 15, 9}},
      {"dilated", Padding::kValid, 1, 2, 0.0f, Activation::kNone, {1, 1, 1, 1}, {20}},
      {"relu6", Padding::kValid, 1, 1, 0.0f, Activation::kRelu6, {1, 2, 2, 1}, {6, 6, 6, 6}},
      {"relu_n1_to_1", Padding::kValid, 1, 1, -13.0f, Activation::kReluN1To1, {1, 2, 2, 1},
       {-1, 1, 1, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner h(ops::Register_CONV_2D());
    const int in = h.Input({1, 3, 3, 1}, kNine);
    const int filter = h.Input({1, 2, 2, 1}, {1, 1, 1, 1}, true);
    const int bias = h.Input({1}, {c.bias}, true);
    const int out = h.Output();
    h.Node({in, filter, bias}, {out}, WindowOptions(c.padding, c.stride, c.stride, c.dilation, c.dilation, c.act));
    ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    EXPECT_EQ(h.shape(out), c.out_shape);
    EXPECT_EQ(h.values(out), c.expected);
  }
}

TEST(Conv2DReference, ChannelsAndOmittedBias) {
  // Two input channels, two filters; bias omitted (index -1).
  OpRunner h(ops::Register_CONV_2D());
  const int in = h.Input({1, 1, 2, 2}, {1, 2, 3, 4});
  const int filter = h.Input({2, 1, 1, 2}, {1, 10, -1, 0}, true);
  const int out = h.Output();
  h.Node({in, filter, -1}, {out}, WindowOptions(Padding::kValid, 1, 1));
  ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
  ASSERT_EQ(h.Eval(), kTfLiteOk);
  EXPECT_EQ(h.values(out), (std::vector<float>{21, -1, 43, -3}));
}

TEST(DepthwiseConv2DReference, HandComputed) {
  {
    // Depth multiplier 2: channel i feeds outputs 2i and 2i+1.
    OpRunner h(ops::Register_DEPTHWISE_CONV_2D());
    const int in = h.Input({1, 1, 1, 2}, {2, 3});
    const int filter = h.Input({1, 1, 1, 4}, {1, 10, 100, 1000}, true);
    const int bias = h.Input({4}, {0, 1, 0, -1}, true);
    const int out = h.Output();
    OpOptions o = WindowOptions(Padding::kSame, 1, 1);
    o.depth_multiplier = 2;
    h.Node({in, filter, bias}, {out}, o);
    ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    EXPECT_EQ(h.shape(out), (std::vector<int>{1, 1, 1, 4}));
    EXPECT_EQ(h.values(out), (std::vector<float>{2, 21, 300, 2999}));
  }
  {
    // Two channels kept apart: 3x3 of 1..9 in channel 0, its negation in channel 1.
    std::vector<float> input;
    for (float v : kNine) {
      input.push_back(v);
      input.push_back(-v);
    }
    OpRunner h(ops::Register_DEPTHWISE_CONV_2D());
    const int in = h.Input({1, 3, 3, 2}, input);
    const int filter = h.Input({1, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1}, true);
    const int out = h.Output();
    h.Node({in, filter, -1}, {out}, WindowOptions(Padding::kValid, 1, 1));
    ASSERT_EQ(h.Bind(false), kTfLiteOk) << h.error();
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    EXPECT_EQ(h.values(out), (std::vector<float>{12, -12, 16, -16, 24, -24, 28, -28}));
  }
}

struct SweepCase {
  int batch, in_h, in_w, in_c, out_c, kernel_h, kernel_w, stride, dilation;
  Padding padding;
  Activation act;
  bool bias;
};

std::string Describe(const SweepCase& c) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer),
                "batch %d in %dx%dx%d out_c %d kernel %dx%d stride %d dilation %d %s act %d bias %d", c.batch, c.in_h,
                c.in_w, c.in_c, c.out_c, c.kernel_h, c.kernel_w, c.stride, c.dilation,
                c.padding == Padding::kSame ? "SAME" : "VALID", static_cast<int>(c.act), c.bias);
  return buffer;
}

// The first index where `fast` and `reference` disagree: NaN against NaN
// and equal infinities agree, finite values within the tolerances. -1 if none.
long FirstDisagreement(const std::vector<float>& fast, const std::vector<float>& reference) {
  if (fast.size() != reference.size()) return 0;
  for (size_t i = 0; i < fast.size(); ++i) {
    const float a = fast[i], b = reference[i];
    if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) {
      if (!(std::isnan(a) && std::isnan(b)) && a != b) return static_cast<long>(i);
    } else if (!(std::fabs(a - b) <= 1e-4f + 1e-4f * std::fabs(b))) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Runs the case twice, reference and fast; expects the fast path to have
// been taken and both to agree. With `non_finite`, every 7th input value is
// NaN, +Inf or -Inf in turn.
void CompareFastAndReference(const TfLiteRegistration* kernel, const SweepCase& c, bool depthwise, std::mt19937& rng,
                             bool non_finite = false) {
  SCOPED_TRACE(Describe(c) + (non_finite ? " non-finite" : ""));
  std::vector<float> input = RandomFloats(static_cast<size_t>(c.batch) * c.in_h * c.in_w * c.in_c, rng);
  if (non_finite) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    for (size_t k = 3; k < input.size(); k += 7) input[k] = specials[(k / 7) % 3];
  }
  const std::vector<int> filter_shape = depthwise ? std::vector<int>{1, c.kernel_h, c.kernel_w, c.out_c}
                                                  : std::vector<int>{c.out_c, c.kernel_h, c.kernel_w, c.in_c};
  size_t filter_size = 1;
  for (int d : filter_shape) filter_size *= static_cast<size_t>(d);
  const std::vector<float> filter = RandomFloats(filter_size, rng);
  const std::vector<float> bias = RandomFloats(static_cast<size_t>(c.out_c), rng);
  std::vector<float> results[2];
  for (int fast = 0; fast < 2; ++fast) {
    OpRunner h(kernel);
    const int in = h.Input({c.batch, c.in_h, c.in_w, c.in_c}, input);
    const int f = h.Input(filter_shape, filter, true);
    const int b = c.bias ? h.Input({c.out_c}, bias, true) : -1;
    const int out = h.Output();
    OpOptions o = WindowOptions(c.padding, c.stride, c.stride, c.dilation, c.dilation, c.act);
    o.depth_multiplier = depthwise ? c.out_c / c.in_c : 0;
    h.Node({in, f, b}, {out}, o);
    ASSERT_EQ(h.Bind(fast != 0), kTfLiteOk) << h.error();
    const auto* state = dynamic_cast<const XnnNodeState*>(h.node().state.get());
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->FastPathReady(), fast != 0) << "fast path not taken";
    ASSERT_EQ(h.Eval(), kTfLiteOk);
    results[fast] = h.values(out);
  }
  const long bad = FirstDisagreement(results[1], results[0]);
  EXPECT_EQ(bad, -1) << "fast " << results[1][static_cast<size_t>(bad < 0 ? 0 : bad)] << " reference "
                     << results[0][static_cast<size_t>(bad < 0 ? 0 : bad)];
}

const Activation kActivations[] = {Activation::kNone, Activation::kRelu, Activation::kReluN1To1, Activation::kRelu6};

// Selects CONV_2D's fast kernel for one test and restores the default.
// CONV_2D bound to the parameter's engine for the test (skipped on a CPU
// without it), the default engine again afterwards.
class Conv2DFast : public ::testing::TestWithParam<optimized::ConvEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == optimized::ConvEngine::kDirect && !optimized::DirectConvSupported())
      GTEST_SKIP() << "no direct convolution kernel on this CPU";
    optimized::SetConvEngine(GetParam());
  }
  void TearDown() override { optimized::SetConvEngine(optimized::ConvEngine::kAuto); }
};

TEST_P(Conv2DFast, MatchesReference) {
  std::mt19937 rng(1234);
  const int channels[][2] = {{1, 1}, {3, 10}, {10, 16}, {16, 32}, {5, 7}, {32, 2}, {17, 33}};
  const int kernels[][2] = {{1, 1}, {3, 3}, {2, 3}, {5, 5}};
  int n = 0;
  for (const auto& ch : channels)
    for (const auto& k : kernels)
      for (int stride = 1; stride <= 2; ++stride)
        for (int dilation = 1; dilation <= 2; ++dilation)
          for (Padding padding : {Padding::kSame, Padding::kValid}) {
            const SweepCase c = {1 + n % 2, 9 + n % 4, 11 - n % 3,          ch[0],     ch[1], k[0], k[1], stride,
                                 dilation,  padding,   kActivations[n % 4], n % 3 != 0};
            ++n;
            CompareFastAndReference(ops::Register_CONV_2D(), c, false, rng);
          }
}

// Shapes of the detection and embedding networks, and ones that cut the
// direct kernel's pixel runs: rows merged into one run (VALID, 1x1), rows
// longer than one run of offsets, partial tiles at the ends, narrow outputs.
TEST_P(Conv2DFast, NetworkShapesMatchReference) {
  std::mt19937 rng(77);
  const SweepCase cases[] = {
      {1, 24, 24, 3, 28, 3, 3, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 11, 11, 28, 48, 3, 3, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 4, 4, 48, 64, 2, 2, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 23, 23, 32, 64, 3, 3, 1, 1, Padding::kValid, Activation::kRelu, true},
      {2, 14, 14, 40, 36, 1, 1, 1, 1, Padding::kSame, Activation::kNone, true},
      {2, 7, 7, 24, 20, 1, 1, 1, 1, Padding::kValid, Activation::kRelu6, false},
      {1, 5, 200, 3, 10, 3, 3, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 3, 701, 4, 6, 1, 1, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 30, 7, 5, 17, 3, 3, 1, 1, Padding::kSame, Activation::kReluN1To1, true},
      {1, 40, 6, 16, 2, 1, 1, 1, 1, Padding::kValid, Activation::kNone, true},
      {1, 13, 9, 12, 4, 3, 3, 2, 1, Padding::kSame, Activation::kRelu, true},
      {2, 21, 12, 9, 16, 2, 2, 1, 2, Padding::kValid, Activation::kNone, true},
  };
  for (const SweepCase& c : cases) CompareFastAndReference(ops::Register_CONV_2D(), c, false, rng);
}

// The channel counts, widths and pictures that cut the kernels' vectors
// and tiles: 1, 2, 3, 10 and 16 channels in and out, widths that are no
// multiple of 4, a 1 x 1 picture, the networks' strides and paddings; each
// with finite inputs and, for the direct kernels, with NaN and infinities
// among them.
TEST_P(Conv2DFast, OddShapesAndNonFiniteInputs) {
  std::mt19937 rng(2024);
  const int channels[][2] = {{1, 1}, {2, 2}, {3, 10}, {10, 16}, {16, 2}, {16, 4}, {3, 3}, {16, 16}, {2, 10}};
  struct Geometry {
    int in_h, in_w, kernel, stride;
    Padding padding;
  };
  // clang-format off
  const Geometry geometries[] = {
      {1, 1, 1, 1, Padding::kValid}, {1, 1, 3, 1, Padding::kSame}, {7, 13, 3, 1, Padding::kValid},
      {9, 11, 3, 2, Padding::kSame}, {5, 7, 2, 1, Padding::kValid}, {6, 9, 1, 1, Padding::kValid},
  };
  // clang-format on
  int n = 0;
  for (const auto& ch : channels)
    for (const Geometry& g : geometries)
      for (bool non_finite : {false, true}) {
        // XNNPACK's x86 output clamp turns NaN into a bound (-Inf with no
        // activation); the direct kernels keep it, as the reference does.
        if (non_finite && GetParam() == optimized::ConvEngine::kXnnpack) continue;
        const SweepCase c = {
            1,         g.in_h, g.in_w, ch[0], ch[1], g.kernel, g.kernel, g.stride, 1, g.padding, kActivations[n % 4],
            n % 5 != 0};
        ++n;
        CompareFastAndReference(ops::Register_CONV_2D(), c, false, rng, non_finite);
      }
}

// Three input channels, as the networks' first layers have: on AArch64
// they take pixel-lane tiles of 4 or 8 neighbouring pixels, one block of
// accumulators per output channel. Every output channel count a block can
// end on, rows that run on into the next (VALID), rows cut by borders
// (SAME), groups too short for a tile, rows of several groups in one run,
// and the strides and dilations that keep the channel-lane tiles.
TEST_P(Conv2DFast, ThreeChannelLayersMatchReference) {
  std::mt19937 rng(303);
  struct Geometry {
    int in_h, in_w, kernel, stride, dilation;
    Padding padding;
  };
  // clang-format off
  const Geometry geometries[] = {
      {12, 13, 3, 1, 1, Padding::kValid}, {9, 10, 3, 1, 1, Padding::kSame}, {11, 14, 5, 1, 1, Padding::kValid},
      {5, 7, 1, 1, 1, Padding::kValid},   {3, 6, 3, 1, 1, Padding::kValid}, {10, 9, 3, 2, 1, Padding::kValid},
      {12, 12, 3, 1, 2, Padding::kSame},  {4, 40, 3, 1, 1, Padding::kValid},
  };
  // clang-format on
  int n = 0;
  for (int out_c : {1, 2, 3, 4, 5, 7, 8, 10, 11, 12, 13, 16, 20, 28, 32})
    for (const Geometry& g : geometries)
      for (bool non_finite : {false, true}) {
        if (non_finite && GetParam() == optimized::ConvEngine::kXnnpack) continue;
        const SweepCase c = {
            1 + n % 2,           g.in_h,    g.in_w, 3, out_c, g.kernel, g.kernel, g.stride, g.dilation, g.padding,
            kActivations[n % 4], n % 5 != 0};
        ++n;
        CompareFastAndReference(ops::Register_CONV_2D(), c, false, rng, non_finite);
      }
}

TEST(DepthwiseConv2DFast, MatchesReference) {
  std::mt19937 rng(99);
  // {in_c, multiplier}
  const int channels[][2] = {{1, 1}, {3, 1}, {8, 1}, {17, 1}, {32, 1}, {2, 2}, {5, 3}};
  const int kernels[][2] = {{1, 1}, {3, 3}, {3, 2}, {5, 5}};
  int n = 0;
  for (const auto& ch : channels)
    for (const auto& k : kernels)
      for (int stride = 1; stride <= 2; ++stride)
        for (int dilation = 1; dilation <= 2; ++dilation)
          for (Padding padding : {Padding::kSame, Padding::kValid}) {
            const SweepCase c = {1 + n % 2, 10 + n % 3, 9 + n % 4, ch[0],   ch[0] * ch[1],       k[0],
                                 k[1],      stride,     dilation,  padding, kActivations[n % 4], n % 3 != 1};
            ++n;
            CompareFastAndReference(ops::Register_DEPTHWISE_CONV_2D(), c, true, rng);
          }
}

INSTANTIATE_TEST_SUITE_P(Engines, Conv2DFast,
                         ::testing::Values(optimized::ConvEngine::kXnnpack, optimized::ConvEngine::kDirect),
                         [](const ::testing::TestParamInfo<optimized::ConvEngine>& info) {
                           return info.param == optimized::ConvEngine::kXnnpack ? "Xnnpack" : "Direct";
                         });

TEST(Conv2DFastPath, NonConstantFilterUsesReference) {
  // A filter computed at run time cannot be packed once; the reference
  // kernel runs and reads the filter's current values.
  OpRunner h(ops::Register_CONV_2D());
  const int in = h.Input({1, 3, 3, 1}, kNine);
  const int filter = h.Input({1, 2, 2, 1}, {1, 1, 1, 1}, false);
  const int out = h.Output();
  h.Node({in, filter, -1}, {out}, WindowOptions(Padding::kValid, 1, 1));
  ASSERT_EQ(h.Bind(true), kTfLiteOk) << h.error();
  EXPECT_FALSE(static_cast<const XnnNodeState*>(h.node().state.get())->FastPathReady());
  for (int k = 0; k < 4; ++k) h.data(filter)[k] = 2.0f;
  ASSERT_EQ(h.Eval(), kTfLiteOk);
  EXPECT_EQ(h.values(out), (std::vector<float>{24, 32, 48, 56}));
}

struct ErrorCase {
  const char* name;
  bool depthwise;
  std::vector<int> input, filter, bias;
  TfLiteType input_type;
  OpOptions options;
  const char* message;
};

TEST(ConvPrepare, RejectsBadShapesAndOptions) {
  const OpOptions ok = WindowOptions(Padding::kValid, 1, 1);
  OpOptions tanh = ok;
  tanh.activation = Activation::kTanh;
  // clang-format off
  const ErrorCase cases[] = {
      {"filter_rank", false, {1, 4, 4, 3}, {2, 3, 3}, {}, kTfLiteFloat32, ok, "filter must have rank 4"},
      {"input_rank", false, {4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32, ok, "input must have rank 4"},
      {"channels", false, {1, 4, 4, 3}, {2, 3, 3, 4}, {}, kTfLiteFloat32, ok, "4 input channels"},
      {"bias_size", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {3}, kTfLiteFloat32, ok, "bias [3]"},
      {"type", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteInt32, ok, "input must be FLOAT32, got INT32"},
      {"stride", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32, WindowOptions(Padding::kValid, 0, 1),
       "strides must be positive"},
      {"dilation", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32,
       WindowOptions(Padding::kValid, 1, 1, 0, 1), "dilation factors must be positive"},
      {"too_small", false, {1, 2, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32, ok, "does not fit"},
      {"tanh", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32, tanh, "fused activation TANH"},
      {"huge_dilation", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32,
       WindowOptions(Padding::kSame, 1, 1, 1 << 30, 1), "spans too many positions"},
      {"huge_stride", false, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32,
       WindowOptions(Padding::kSame, 2147483647, 1), "spans too many positions"},
      {"dw_leading", true, {1, 4, 4, 3}, {2, 3, 3, 3}, {}, kTfLiteFloat32, ok, "leading extent of 1"},
      {"dw_multiple", true, {1, 4, 4, 3}, {1, 3, 3, 4}, {}, kTfLiteFloat32, ok, "not a positive multiple"},
      {"dw_bias", true, {1, 4, 4, 3}, {1, 3, 3, 6}, {3}, kTfLiteFloat32, ok, "6 output channels"},
  };
  // clang-format on
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner h(c.depthwise ? ops::Register_DEPTHWISE_CONV_2D() : ops::Register_CONV_2D());
    const int in = h.Tensor(c.input_type, c.input);
    const int filter = h.Tensor(kTfLiteFloat32, c.filter, true);
    const int bias = c.bias.empty() ? -1 : h.Tensor(kTfLiteFloat32, c.bias, true);
    const int out = h.Output();
    h.Node({in, filter, bias}, {out}, c.options);
    EXPECT_EQ(h.Bind(true), kTfLiteError);
    EXPECT_NE(h.error().find(c.message), std::string::npos) << h.error();
  }
  // Too few inputs.
  OpRunner h(ops::Register_CONV_2D());
  const int in = h.Tensor(kTfLiteFloat32, {1, 4, 4, 3});
  const int out = h.Output();
  h.Node({in}, {out}, ok);
  EXPECT_EQ(h.Bind(true), kTfLiteError);
  EXPECT_NE(h.error().find("CONV_2D (node 0): expects 2 to 3 inputs, got 1"), std::string::npos) << h.error();
}

}  // namespace
}  // namespace rt
}  // namespace tflite
