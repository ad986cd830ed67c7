// A model with every operator of the runtime, run whole, then broken on
// purpose: bad constant axes, permutations, paddings and shapes, and random
// byte flips. Each broken file must be rejected by the reader, the builder
// or AllocateTensors, or run cleanly; never crash (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "kernel_api.h"
#include "model_data.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;
using zve_test::CollectingReporter;

// The int32 constants of the model, replaceable one at a time.
struct IntConstants {
  std::vector<int> paddings{0, 0, 1, 0, 0, 1, 0, 0};  // PAD, [4,2]
  std::vector<int> perm{0, 2, 1, 3};                  // TRANSPOSE
  std::vector<int> mean_axes{1, 2};                   // MEAN
  std::vector<int> sum_axis{3};                       // SUM
  std::vector<int> max_axis{3};                       // REDUCE_MAX
  std::vector<int> new_shape{1, 8};                   // RESHAPE
  int concat_axis = 3;                                // CONCATENATION option
};

std::vector<float> Ramp(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>((i * 37) % 17) - 8.0f);
  return v;
}

// Long on purpose: a table: one model holding one node of every operator.
// NOLINTNEXTLINE(readability-function-size)
zve::ModelWriter EveryOperator(const IntConstants& k) {
  zve::ModelWriter w;
  auto act = [&](const char* name, std::vector<int> shape, TfLiteType type = kTfLiteFloat32) {
    return w.AddTensor(name, type, shape);
  };
  auto cf = [&](const char* name, std::vector<int> shape, const std::vector<float>& v) {
    return w.AddTensor(name, kTfLiteFloat32, shape, v.data(), v.size() * 4);
  };
  auto ci = [&](const char* name, std::vector<int> shape, const std::vector<int>& v) {
    return w.AddTensor(name, kTfLiteInt32, shape, v.data(), v.size() * 4);
  };
  const int x = act("x", {1, 8, 8, 4});
  OpOptions o;
  o.stride_w = o.stride_h = 1;
  o.activation = Activation::kRelu;
  const int c1 = act("conv", {1, 8, 8, 4});
  w.AddOperator(kOpConv2D, {x, cf("cw", {4, 3, 3, 4}, Ramp(144, 0.02f)), cf("cb", {4}, Ramp(4, 0.1f))}, {c1}, o);
  o = OpOptions();
  o.stride_w = o.stride_h = 1;
  o.depth_multiplier = 1;
  const int d1 = act("dw", {1, 8, 8, 4});
  w.AddOperator(kOpDepthwiseConv2D, {c1, cf("dw_w", {1, 3, 3, 4}, Ramp(36, 0.05f)), cf("dw_b", {4}, Ramp(4, 0.1f))},
                {d1}, o);
  const int p1 = act("prelu", {1, 8, 8, 4});
  w.AddOperator(kOpPrelu, {d1, cf("alpha", {4}, {0.1f, 0.2f, 0.3f, 0.4f})}, {p1});
  o = OpOptions();
  o.stride_w = o.stride_h = 2;
  o.filter_width = o.filter_height = 2;
  const int m1 = act("maxpool", {1, 4, 4, 4});
  w.AddOperator(kOpMaxPool2D, {p1}, {m1}, o);
  o.padding = Padding::kValid;
  o.stride_w = o.stride_h = 1;
  const int a1 = act("avgpool", {1, 3, 3, 4});
  w.AddOperator(kOpAveragePool2D, {m1}, {a1}, o);
  const int pd = act("pad", {1, 4, 4, 4});
  w.AddOperator(kOpPad, {a1, ci("paddings", {static_cast<int>(k.paddings.size() / 2), 2}, k.paddings)}, {pd});
  const int s1 = act("add", {1, 4, 4, 4});
  w.AddOperator(kOpAdd, {pd, m1}, {s1});
  const int s2 = act("sub", {1, 4, 4, 4});
  w.AddOperator(kOpSub, {s1, m1}, {s2});
  const int s3 = act("mul", {1, 4, 4, 4});
  w.AddOperator(kOpMul, {s2, s1}, {s3});
  const int s4 = act("div", {1, 4, 4, 4});
  w.AddOperator(kOpDiv, {s3, cf("two", {4}, {2, 2, 2, 2})}, {s4});
  const int mx = act("maximum", {1, 4, 4, 4});
  w.AddOperator(kOpMaximum, {s4, s2}, {mx});
  const int mn = act("minimum", {1, 4, 4, 4});
  w.AddOperator(kOpMinimum, {mx, s1}, {mn});
  int prev = mn;
  const int unary[] = {kOpAbs, kOpNeg, kOpExp, kOpRelu, kOpRelu6, kOpLogistic, kOpTanh};
  for (int code : unary) {
    const int t = act(BuiltinOperatorName(code), {1, 4, 4, 4});
    w.AddOperator(code, {prev}, {t});
    prev = t;
  }
  const int tr = act("transpose", {1, 4, 4, 4});
  w.AddOperator(kOpTranspose, {prev, ci("perm", {static_cast<int>(k.perm.size())}, k.perm)}, {tr});
  o = OpOptions();
  o.axis = k.concat_axis;
  const int cc = act("concat", {1, 4, 4, 8});
  w.AddOperator(kOpConcatenation, {tr, prev}, {cc}, o);
  o = OpOptions();
  o.keep_dims = true;
  const int mean = act("mean", {1, 1, 1, 8});
  w.AddOperator(kOpMean, {cc, ci("mean_axes", {static_cast<int>(k.mean_axes.size())}, k.mean_axes)}, {mean}, o);
  const int sm = act("sum", {1, 4, 4, 1});
  w.AddOperator(kOpSum, {cc, ci("sum_axis", {static_cast<int>(k.sum_axis.size())}, k.sum_axis)}, {sm}, o);
  const int rm = act("reduce_max", {1, 4, 4, 1});
  w.AddOperator(kOpReduceMax, {cc, ci("max_axis", {static_cast<int>(k.max_axis.size())}, k.max_axis)}, {rm}, o);
  const int rs = act("reshape", {1, 8});
  w.AddOperator(kOpReshape, {mean, ci("shape", {static_cast<int>(k.new_shape.size())}, k.new_shape)}, {rs});
  const int fc = act("fc", {1, 3});
  w.AddOperator(kOpFullyConnected, {rs, cf("fc_w", {3, 8}, Ramp(24, 0.1f)), cf("fc_b", {3}, {0.1f, 0, -0.1f})}, {fc});
  o = OpOptions();
  o.beta = 1.0f;
  const int sf = act("softmax", {1, 3});
  w.AddOperator(kOpSoftmax, {fc}, {sf}, o);
  o = OpOptions();
  o.in_data_type = kTfLiteFloat32;
  o.out_data_type = kTfLiteInt32;
  const int cast = act("cast", {1, 4, 4, 1}, kTfLiteInt32);
  w.AddOperator(kOpCast, {sm}, {cast}, o);
  w.SetInputs({x});
  w.SetOutputs({sf, rm, cast});
  return w;
}

// How far a file got: 0 reader, 1 builder, 2 AllocateTensors, 3 Invoke
// failed; 4 ran to the end.
// Long on purpose: a test's ladder of stages, each a few lines, read top to
// bottom.
// NOLINTNEXTLINE(readability-function-size)
int Stage(const std::vector<uint8_t>& file, bool reference, std::string* log = nullptr) {
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  int stage = 0;
  if (model != nullptr) {
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    stage = 1;
    if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) == kTfLiteOk) {
      stage = 2;
      interpreter->UseReferenceKernels(reference);
      if (interpreter->AllocateTensors() == kTfLiteOk) {
        stage = 3;
        for (int i : interpreter->inputs()) {
          TfLiteTensor* t = interpreter->tensor(i);
          if (t->type == kTfLiteFloat32) {
            for (size_t e = 0; e < t->bytes / 4; ++e) t->data.f[e] = 0.01f * static_cast<float>(e % 97) - 0.4f;
          } else if (t->bytes > 0) {
            std::memset(t->data.raw, 0, t->bytes);
          }
        }
        if (interpreter->Invoke() == kTfLiteOk) stage = 4;
      }
    }
  }
  if (log != nullptr) *log = reporter.all();
  // Every failure says why.
  if (stage < 4) {
    EXPECT_FALSE(reporter.messages.empty()) << "stage " << stage;
  }
  return stage;
}

TEST(Robustness, EveryOperatorModelRunsOnBothPaths) {
  const std::vector<uint8_t> file = EveryOperator(IntConstants()).Finish();
  for (bool reference : {false, true}) {
    std::string log;
    EXPECT_EQ(Stage(file, reference, &log), 4) << log;
  }
  // Outputs: softmax sums to one, the cast holds integers.
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  ASSERT_NE(model, nullptr);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteOk);
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk) << reporter.all();
  float* in = interpreter->typed_input_tensor<float>(0);
  for (int i = 0; i < 256; ++i) in[i] = 0.01f * static_cast<float>(i % 23) - 0.1f;
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk) << reporter.all();
  const float* sf = interpreter->typed_output_tensor<float>(0);
  ASSERT_NE(sf, nullptr);
  EXPECT_NEAR(sf[0] + sf[1] + sf[2], 1.0f, 1e-5f);
  EXPECT_EQ(Shape(interpreter->output_tensor(1)), (std::vector<int>{1, 4, 4, 1}));
  EXPECT_NE(interpreter->typed_output_tensor<int32_t>(2), nullptr);
}

TEST(Robustness, BadConstantOperandsAreRejectedInAllocate) {
  struct Case {
    const char* what;
    void (*change)(IntConstants&);
    // The operator the message must name; "" for any failure (a later
    // operator may catch it); null when the odd shape may also run.
    const char* op;
  };
  // clang-format off
  const Case cases[] = {
      {"paddings negative", [](IntConstants& k) { k.paddings[2] = -3; }, "PAD"},
      {"paddings huge", [](IntConstants& k) { k.paddings[3] = 1 << 30; }, ""},
      {"paddings of the wrong size", [](IntConstants& k) { k.paddings.resize(6); }, "PAD"},
      {"perm repeats", [](IntConstants& k) { k.perm = {0, 2, 2, 3}; }, "TRANSPOSE"},
      {"perm out of range", [](IntConstants& k) { k.perm = {0, 1, 2, 4}; }, "TRANSPOSE"},
      {"perm negative", [](IntConstants& k) { k.perm = {0, -1, 2, 3}; }, "TRANSPOSE"},
      {"perm too short", [](IntConstants& k) { k.perm = {0, 1}; }, "TRANSPOSE"},
      {"mean axis out of range", [](IntConstants& k) { k.mean_axes = {1, 4}; }, "MEAN"},
      {"sum axis below -rank", [](IntConstants& k) { k.sum_axis = {-5}; }, "SUM"},
      {"reduce_max axis huge", [](IntConstants& k) { k.max_axis = {1 << 30}; }, "REDUCE_MAX"},
      {"reshape to the wrong count", [](IntConstants& k) { k.new_shape = {1, 9}; }, "RESHAPE"},
      {"reshape with two -1", [](IntConstants& k) { k.new_shape = {-1, -1}; }, "RESHAPE"},
      {"reshape with a negative extent", [](IntConstants& k) { k.new_shape = {-2, -4}; }, "RESHAPE"},
      {"reshape overflowing", [](IntConstants& k) { k.new_shape = {1 << 30, 1 << 30, 0}; }, nullptr},
      {"concatenation axis out of range", [](IntConstants& k) { k.concat_axis = 4; }, "CONCATENATION"},
      {"concatenation axis below -rank", [](IntConstants& k) { k.concat_axis = -5; }, "CONCATENATION"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntConstants k;
    c.change(k);
    const std::vector<uint8_t> file = EveryOperator(k).Finish();
    for (bool reference : {false, true}) {
      std::string log;
      const int stage = Stage(file, reference, &log);
      if (c.op == nullptr) {
        // A legal but odd shape may run; it must just not crash.
        EXPECT_GE(stage, 2) << log;
        continue;
      }
      EXPECT_EQ(stage, 2) << log;
      if (*c.op != '\0') {
        EXPECT_NE(log.find(std::string(c.op) + " (node "), std::string::npos) << log;
      }
    }
  }
}

TEST(Robustness, RandomByteFlipsInEveryOperatorModel) {
  const std::vector<uint8_t> file = EveryOperator(IntConstants()).Finish();
  int counts[5] = {0, 0, 0, 0, 0};
  for (int seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
    std::vector<uint8_t> bad = file;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    ++counts[Stage(bad, seed % 2 == 0)];
  }
  // Among these seeds some files are caught by the reader and some run.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[4], 0);
}

}  // namespace
