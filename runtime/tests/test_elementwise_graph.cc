// A written model run through the interpreter: a softmax spelled out as
// REDUCE_MAX / SUB / EXP / SUM / DIV beside the SOFTMAX operator, a PReLU
// spelled as RELU / NEG / MUL / ADD, then CONCATENATION and RESHAPE. The
// fast and reference paths must agree with each other and with a direct
// computation.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernel_api.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;

constexpr int kRows = 3;
constexpr int kCols = 5;
const float kAlpha[kCols] = {0.1f, 0.25f, 0.5f, 1.0f, 2.0f};

std::vector<uint8_t> BuildModel() {
  zve::ModelWriter w;
  const int32_t last_axis[] = {-1};
  const int32_t axis_one[] = {1};
  std::vector<float> minus_alpha(kAlpha, kAlpha + kCols);
  for (float& a : minus_alpha) a = -a;
  const int32_t new_shape[] = {-1, kCols};

  const int x = w.AddTensor("x", kTfLiteFloat32, {kRows, kCols});
  const int ax_last = w.AddTensor("axes_last", kTfLiteInt32, {1}, last_axis, sizeof(last_axis));
  const int ax_one = w.AddTensor("axes_one", kTfLiteInt32, {1}, axis_one, sizeof(axis_one));
  const int max = w.AddTensor("max", kTfLiteFloat32, {kRows, 1});
  const int shifted = w.AddTensor("shifted", kTfLiteFloat32, {kRows, kCols});
  const int e = w.AddTensor("exp", kTfLiteFloat32, {kRows, kCols});
  const int sum = w.AddTensor("sum", kTfLiteFloat32, {kRows, 1});
  const int prob = w.AddTensor("prob", kTfLiteFloat32, {kRows, kCols});
  const int softmax = w.AddTensor("softmax", kTfLiteFloat32, {kRows, kCols});
  const int pos = w.AddTensor("pos", kTfLiteFloat32, {kRows, kCols});
  const int negx = w.AddTensor("negx", kTfLiteFloat32, {kRows, kCols});
  const int neg = w.AddTensor("neg", kTfLiteFloat32, {kRows, kCols});
  const int alpha =
      w.AddTensor("minus_alpha", kTfLiteFloat32, {kCols}, minus_alpha.data(), minus_alpha.size() * sizeof(float));
  const int scaled = w.AddTensor("scaled", kTfLiteFloat32, {kRows, kCols});
  const int prelu = w.AddTensor("prelu", kTfLiteFloat32, {kRows, kCols});
  const int joined = w.AddTensor("joined", kTfLiteFloat32, {kRows, 2 * kCols});
  const int shape = w.AddTensor("shape", kTfLiteInt32, {2}, new_shape, sizeof(new_shape));
  const int rows = w.AddTensor("rows", kTfLiteFloat32, {2 * kRows, kCols});

  OpOptions keep;
  keep.keep_dims = true;
  w.AddOperator(kOpReduceMax, {x, ax_last}, {max}, keep);
  w.AddOperator(kOpSub, {x, max}, {shifted});
  w.AddOperator(kOpExp, {shifted}, {e});
  w.AddOperator(kOpSum, {e, ax_one}, {sum}, keep);
  w.AddOperator(kOpDiv, {e, sum}, {prob});
  OpOptions beta;
  beta.beta = 1.0f;
  w.AddOperator(kOpSoftmax, {x}, {softmax}, beta);
  w.AddOperator(kOpRelu, {x}, {pos});
  w.AddOperator(kOpNeg, {x}, {negx});
  w.AddOperator(kOpRelu, {negx}, {neg});
  w.AddOperator(kOpMul, {neg, alpha}, {scaled});
  w.AddOperator(kOpAdd, {pos, scaled}, {prelu});
  OpOptions concat;
  concat.axis = -1;
  w.AddOperator(kOpConcatenation, {prob, prelu}, {joined}, concat);
  OpOptions reshape;
  reshape.has_new_shape = true;
  reshape.new_shape = {-1, kCols};
  w.AddOperator(kOpReshape, {joined, shape}, {rows}, reshape);
  w.SetInputs({x});
  w.SetOutputs({prob, softmax, prelu, rows});
  return w.Finish();
}

struct Outputs {
  std::vector<float> prob, softmax, prelu, rows;
  std::vector<int> rows_shape;
};

Outputs RunModel(const tflite::FlatBufferModel& model, const std::vector<float>& x, bool reference) {
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  Outputs out;
  EXPECT_EQ(tflite::InterpreterBuilder(model, resolver)(&interpreter), kTfLiteOk);
  if (interpreter == nullptr) return out;
  interpreter->UseReferenceKernels(reference);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  float* in = interpreter->typed_input_tensor<float>(0);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return out;
  std::copy(x.begin(), x.end(), in);
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  auto values = [&](int i) {
    const TfLiteTensor* t = interpreter->output_tensor(static_cast<size_t>(i));
    const float* f = t->data.f;
    return std::vector<float>(f, f + t->bytes / sizeof(float));
  };
  out.prob = values(0);
  out.softmax = values(1);
  out.prelu = values(2);
  out.rows = values(3);
  out.rows_shape = Shape(interpreter->output_tensor(3));
  return out;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

TEST(ElementwiseGraph, FastAndReferenceAgreeWithDirectComputation) {
  const std::vector<uint8_t> bytes = BuildModel();
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ASSERT_NE(model, nullptr);

  std::mt19937 rng(17);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> x(kRows * kCols);
  for (float& v : x) v = dist(rng);
  x[0] = 80.0f;  // a large logit: the spelled-out softmax subtracts the max first

  // Direct computation in double.
  std::vector<float> prob(x.size()), prelu(x.size());
  for (int r = 0; r < kRows; ++r) {
    double m = x[static_cast<size_t>(r * kCols)];
    for (int c = 1; c < kCols; ++c) m = std::max(m, double{x[static_cast<size_t>(r * kCols + c)]});
    double s = 0;
    for (int c = 0; c < kCols; ++c) s += std::exp(x[static_cast<size_t>(r * kCols + c)] - m);
    for (int c = 0; c < kCols; ++c) {
      const size_t i = static_cast<size_t>(r * kCols + c);
      prob[i] = static_cast<float>(std::exp(x[i] - m) / s);
      prelu[i] = x[i] >= 0 ? x[i] : kAlpha[c] * x[i];
    }
  }
  std::vector<float> rows;
  for (int r = 0; r < kRows; ++r) {
    rows.insert(rows.end(), prob.begin() + r * kCols, prob.begin() + (r + 1) * kCols);
    rows.insert(rows.end(), prelu.begin() + r * kCols, prelu.begin() + (r + 1) * kCols);
  }

  const Outputs ref = RunModel(*model, x, /*reference=*/true);
  const Outputs fast = RunModel(*model, x, /*reference=*/false);
  for (const Outputs* o : {&ref, &fast}) {
    SCOPED_TRACE(o == &ref ? "reference" : "fast");
    ExpectNear(o->prob, prob, 1e-6f, "spelled-out softmax");
    ExpectNear(o->softmax, prob, 1e-6f, "SOFTMAX");
    ExpectNear(o->prelu, prelu, 1e-6f, "spelled-out PReLU");
    ExpectNear(o->rows, rows, 1e-6f, "joined rows");
    EXPECT_EQ(o->rows_shape, (std::vector<int>{2 * kRows, kCols}));
  }
  ExpectNear(fast.prob, ref.prob, 1e-6f, "fast vs reference");
  ExpectNear(fast.rows, ref.rows, 1e-6f, "fast vs reference");
}

}  // namespace
