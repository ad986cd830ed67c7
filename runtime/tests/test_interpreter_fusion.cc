// The fast path fuses the converter's spelled-out PReLU patterns into one
// PRELU node, and on AArch64 a convolution with its PRELU into one node;
// the reference path runs the operators as written. Both must give the same
// numbers, and patterns whose intermediates are needed elsewhere stay
// unfused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "kernels/optimized/conv_direct.h"
#include "op_test_util.h"
#include "kernel_api.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;
using zve_test::CollectingReporter;

struct Pattern {
  zve::ModelWriter writer;
  std::vector<int> intermediates;
  std::vector<float> slope;  // the PReLU slope the pattern computes
};

const std::vector<float> kAlpha{0.25f, -0.5f, 1.5f, 0.125f};

// relu(x) + alpha * -relu(-x), operands in the converter's order.
Pattern NegPattern(bool expose_intermediate) {
  Pattern p;
  zve::ModelWriter& w = p.writer;
  const std::vector<int> s{1, 3, 3, 4};
  const int x = w.AddTensor("x", kTfLiteFloat32, s);
  const int alpha = w.AddTensor("alpha", kTfLiteFloat32, {4}, kAlpha.data(), 16);
  const int r = w.AddTensor("relu", kTfLiteFloat32, s);
  const int n1 = w.AddTensor("neg", kTfLiteFloat32, s);
  const int r2 = w.AddTensor("relu_1", kTfLiteFloat32, s);
  const int n2 = w.AddTensor("neg_1", kTfLiteFloat32, s);
  const int m = w.AddTensor("mul", kTfLiteFloat32, s);
  const int out = w.AddTensor("out", kTfLiteFloat32, s);
  w.AddOperator(kOpRelu, {x}, {r});
  w.AddOperator(kOpNeg, {x}, {n1});
  w.AddOperator(kOpRelu, {n1}, {r2});
  w.AddOperator(kOpNeg, {r2}, {n2});
  w.AddOperator(kOpMul, {alpha, n2}, {m});
  w.AddOperator(kOpAdd, {r, m}, {out});
  w.SetInputs({x});
  w.SetOutputs(expose_intermediate ? std::vector<int>{out, n2} : std::vector<int>{out});
  p.intermediates = {r, n1, r2, n2, m};
  p.slope = kAlpha;
  return p;
}

// relu(x) + alpha * (x - |x|): slope 2 alpha; operands swapped on purpose.
Pattern AbsPattern() {
  Pattern p;
  zve::ModelWriter& w = p.writer;
  const std::vector<int> s{2, 2, 3, 4};
  const int x = w.AddTensor("x", kTfLiteFloat32, s);
  const int alpha = w.AddTensor("alpha", kTfLiteFloat32, {1, 1, 4}, kAlpha.data(), 16);
  const int r = w.AddTensor("relu", kTfLiteFloat32, s);
  const int a = w.AddTensor("abs", kTfLiteFloat32, s);
  const int d = w.AddTensor("sub", kTfLiteFloat32, s);
  const int m = w.AddTensor("mul", kTfLiteFloat32, s);
  const int out = w.AddTensor("out", kTfLiteFloat32, s);
  w.AddOperator(kOpRelu, {x}, {r});
  w.AddOperator(kOpAbs, {x}, {a});
  w.AddOperator(kOpSub, {x, a}, {d});
  w.AddOperator(kOpMul, {d, alpha}, {m});
  w.AddOperator(kOpAdd, {m, r}, {out});
  w.SetInputs({x});
  w.SetOutputs({out});
  p.intermediates = {r, a, d, m};
  for (float v : kAlpha) p.slope.push_back(2 * v);
  return p;
}

struct Result {
  std::vector<float> out;
  std::vector<bool> intermediate_allocated;
};

Result RunPattern(const Pattern& p, bool reference) {
  Result result;
  const auto file = p.writer.Finish();
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  EXPECT_NE(model, nullptr) << reporter.all();
  if (model == nullptr) return result;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp), kTfLiteOk) << reporter.all();
  if (interp == nullptr) return result;
  EXPECT_EQ(interp->nodes_size(), p.writer.num_operators());
  EXPECT_EQ(interp->tensors_size(), p.writer.num_tensors());
  interp->UseReferenceKernels(reference);
  EXPECT_EQ(interp->AllocateTensors(), kTfLiteOk) << reporter.all();
  TfLiteTensor* x = interp->input_tensor(0);
  for (size_t i = 0; i < x->bytes / 4; ++i) x->data.f[i] = 0.37f * static_cast<float>(i % 11) - 1.6f;
  EXPECT_EQ(interp->Invoke(), kTfLiteOk) << reporter.all();
  const TfLiteTensor* out = interp->output_tensor(0);
  result.out.assign(out->data.f, out->data.f + out->bytes / 4);
  for (int t : p.intermediates) result.intermediate_allocated.push_back(interp->tensor(t)->data.raw != nullptr);
  // The expected values, channel last.
  for (size_t i = 0; i < result.out.size(); ++i) {
    const float v = x->data.f[i];
    const float want = v >= 0 ? v : p.slope[i % 4] * v;
    EXPECT_FLOAT_EQ(result.out[i], want) << i << (reference ? " reference" : " fast");
  }
  return result;
}

TEST(PreluFusion, BothSpellingsFuseOnTheFastPathOnly) {
  for (const Pattern& p : {NegPattern(false), AbsPattern()}) {
    const Result fast = RunPattern(p, false);
    const Result ref = RunPattern(p, true);
    ASSERT_EQ(fast.out.size(), ref.out.size());
    for (size_t i = 0; i < fast.out.size(); ++i) EXPECT_EQ(fast.out[i], ref.out[i]) << i;
    for (bool allocated : fast.intermediate_allocated) EXPECT_FALSE(allocated) << "intermediate not fused away";
    for (bool allocated : ref.intermediate_allocated) EXPECT_TRUE(allocated);
  }
}

TEST(PreluFusion, IntermediateThatIsAGraphOutputPreventsFusion) {
  const Pattern p = NegPattern(true);
  const Result fast = RunPattern(p, false);
  for (bool allocated : fast.intermediate_allocated) EXPECT_TRUE(allocated);
}

TEST(PreluFusion, SwitchingPathsBackAndForth) {
  const Pattern p = AbsPattern();
  const auto file = p.writer.Finish();
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size());
  ASSERT_NE(model, nullptr);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp), kTfLiteOk);
  std::vector<float> first;
  for (bool reference : {false, true, false, true}) {
    interp->UseReferenceKernels(reference);
    ASSERT_EQ(interp->AllocateTensors(), kTfLiteOk);
    TfLiteTensor* x = interp->input_tensor(0);
    for (size_t i = 0; i < x->bytes / 4; ++i) x->data.f[i] = static_cast<float>(i % 5) - 2.5f;
    ASSERT_EQ(interp->Invoke(), kTfLiteOk);
    const TfLiteTensor* out = interp->output_tensor(0);
    std::vector<float> got(out->data.f, out->data.f + out->bytes / 4);
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
    EXPECT_EQ(interp->tensor(p.intermediates[0])->data.raw != nullptr, reference);
  }
}

// CONV_2D -> PRELU: where the direct convolution applies the slopes as it
// stores (AArch64) the two nodes become one and the convolution's output is
// never allocated; the numbers are the two nodes' bit for bit (the same
// model with that output also a graph output keeps them apart).
struct ConvPreluCase {
  int in_c, out_c, kernel;
  Padding padding;
  Activation act;
};

std::vector<float> RunConvPrelu(const ConvPreluCase& c, bool keep_conv, bool* conv_allocated) {
  std::mt19937 rng(static_cast<unsigned>(c.in_c * 100 + c.out_c));
  zve::ModelWriter w;
  const std::vector<int> in_shape{1, 11, 14, c.in_c};
  const int x = w.AddTensor("x", kTfLiteFloat32, in_shape);
  const std::vector<float> filter =
      tflite::rt::testing::RandomFloats(static_cast<size_t>(c.out_c) * c.kernel * c.kernel * c.in_c, rng);
  const std::vector<float> bias = tflite::rt::testing::RandomFloats(static_cast<size_t>(c.out_c), rng);
  const std::vector<float> slopes = tflite::rt::testing::RandomFloats(static_cast<size_t>(c.out_c), rng);
  const int f = w.AddTensor("w", kTfLiteFloat32, {c.out_c, c.kernel, c.kernel, c.in_c}, filter.data(),
                            filter.size() * sizeof(float));
  const int b = w.AddTensor("b", kTfLiteFloat32, {c.out_c}, bias.data(), bias.size() * sizeof(float));
  const int alpha = w.AddTensor("alpha", kTfLiteFloat32, {1, 1, c.out_c}, slopes.data(), slopes.size() * sizeof(float));
  const int conv = w.AddTensor("conv", kTfLiteFloat32, {});
  const int out = w.AddTensor("out", kTfLiteFloat32, {});
  w.AddOperator(kOpConv2D, {x, f, b}, {conv}, tflite::rt::testing::WindowOptions(c.padding, 1, 1, 1, 1, c.act));
  w.AddOperator(kOpPrelu, {conv, alpha}, {out});
  w.SetInputs({x});
  w.SetOutputs(keep_conv ? std::vector<int>{out, conv} : std::vector<int>{out});
  const auto file = w.Finish();
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  EXPECT_NE(model, nullptr) << reporter.all();
  if (model == nullptr) return {};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp), kTfLiteOk) << reporter.all();
  if (interp == nullptr) return {};
  EXPECT_EQ(interp->AllocateTensors(), kTfLiteOk) << reporter.all();
  TfLiteTensor* in = interp->input_tensor(0);
  const std::vector<float> values = tflite::rt::testing::RandomFloats(in->bytes / 4, rng, -2.0f, 2.0f);
  std::copy(values.begin(), values.end(), in->data.f);
  EXPECT_EQ(interp->Invoke(), kTfLiteOk) << reporter.all();
  *conv_allocated = interp->tensor(conv)->data.raw != nullptr;
  const TfLiteTensor* o = interp->output_tensor(0);
  return std::vector<float>(o->data.f, o->data.f + o->bytes / 4);
}

TEST(ConvPreluFusion, OneNodeWithTheTwoNodesBits) {
  const ConvPreluCase cases[] = {
      {3, 10, 3, Padding::kValid, Activation::kNone},  {3, 28, 3, Padding::kSame, Activation::kNone},
      {16, 32, 3, Padding::kValid, Activation::kNone}, {10, 16, 3, Padding::kSame, Activation::kRelu6},
      {32, 4, 1, Padding::kValid, Activation::kNone},  {5, 7, 2, Padding::kValid, Activation::kNone},
  };
  for (const ConvPreluCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_c << " -> " << c.out_c << " kernel " << c.kernel);
    bool fused_conv_allocated = true, kept_conv_allocated = false;
    const std::vector<float> fused = RunConvPrelu(c, false, &fused_conv_allocated);
    const std::vector<float> kept = RunConvPrelu(c, true, &kept_conv_allocated);
    EXPECT_EQ(fused_conv_allocated, !optimized::DirectConvFusesPrelu());
    EXPECT_TRUE(kept_conv_allocated);
    ASSERT_EQ(fused.size(), kept.size());
    ASSERT_FALSE(fused.empty());
    for (size_t i = 0; i < fused.size(); ++i)
      ASSERT_TRUE(std::memcmp(&fused[i], &kept[i], sizeof(float)) == 0 || (std::isnan(fused[i]) && std::isnan(kept[i])))
          << "at " << i << ": fused " << fused[i] << " apart " << kept[i];
  }
}

}  // namespace
