// A written model of the window and dense operators run through the
// interpreter, fast path against reference kernels: CONV_2D (RELU6) ->
// PRELU -> MAX_POOL_2D -> DEPTHWISE_CONV_2D (multiplier 2, dilation 2) ->
// AVERAGE_POOL_2D -> FULLY_CONNECTED (RELU), and a 1x1 CONV_2D without bias
// on the pooled map as a second output. Also after ResizeInputTensor.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernel_api.h"
#include "op_test_util.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;

using tflite::rt::testing::PoolOptions;
using tflite::rt::testing::RandomFloats;
using tflite::rt::testing::WindowOptions;

int AddConstant(zve::ModelWriter& w, const char* name, const std::vector<int>& shape, const std::vector<float>& data) {
  return w.AddTensor(name, kTfLiteFloat32, shape, data.data(), data.size() * sizeof(float));
}

// Input [1, 17, 13, 3]; the activations' shapes are left for the
// interpreter to infer (the writer records them as given).
std::vector<uint8_t> BuildModel() {
  std::mt19937 rng(21);
  zve::ModelWriter w;
  const int x = w.AddTensor("x", kTfLiteFloat32, {1, 17, 13, 3});
  const int conv_w = AddConstant(w, "conv_w", {8, 3, 3, 3}, RandomFloats(8 * 27, rng));
  const int conv_b = AddConstant(w, "conv_b", {8}, RandomFloats(8, rng));
  const int conv = w.AddTensor("conv", kTfLiteFloat32, {1, 17, 13, 8});
  const int alpha = AddConstant(w, "alpha", {1, 1, 8}, RandomFloats(8, rng, 0.0f, 0.5f));
  const int prelu = w.AddTensor("prelu", kTfLiteFloat32, {1, 17, 13, 8});
  const int pool = w.AddTensor("pool", kTfLiteFloat32, {1, 9, 7, 8});
  const int dw_w = AddConstant(w, "dw_w", {1, 3, 3, 16}, RandomFloats(9 * 16, rng));
  const int dw_b = AddConstant(w, "dw_b", {16}, RandomFloats(16, rng));
  const int dw = w.AddTensor("dw", kTfLiteFloat32, {1, 5, 2, 16});
  const int avg = w.AddTensor("avg", kTfLiteFloat32, {1, 2, 1, 16});
  const int fc_w = AddConstant(w, "fc_w", {5, 32}, RandomFloats(5 * 32, rng));
  const int fc_b = AddConstant(w, "fc_b", {5}, RandomFloats(5, rng));
  const int fc = w.AddTensor("fc", kTfLiteFloat32, {1, 5});
  const int pw_w = AddConstant(w, "pw_w", {3, 1, 1, 8}, RandomFloats(3 * 8, rng));
  const int pw = w.AddTensor("pw", kTfLiteFloat32, {1, 9, 7, 3});

  w.AddOperator(kOpConv2D, {x, conv_w, conv_b}, {conv}, WindowOptions(Padding::kSame, 1, 1, 1, 1, Activation::kRelu6));
  w.AddOperator(kOpPrelu, {conv, alpha}, {prelu});
  w.AddOperator(kOpMaxPool2D, {prelu}, {pool}, PoolOptions(Padding::kSame, 2, 2, 2, 2));
  OpOptions dw_o = WindowOptions(Padding::kValid, 1, 2, 2, 2);
  dw_o.depth_multiplier = 2;
  w.AddOperator(kOpDepthwiseConv2D, {pool, dw_w, dw_b}, {dw}, dw_o);
  w.AddOperator(kOpAveragePool2D, {dw}, {avg}, PoolOptions(Padding::kValid, 2, 2, 2, 2));
  OpOptions fc_o;
  fc_o.activation = Activation::kRelu;
  w.AddOperator(kOpFullyConnected, {avg, fc_w, fc_b}, {fc}, fc_o);
  w.AddOperator(kOpConv2D, {pool, pw_w, -1}, {pw}, WindowOptions(Padding::kValid, 1, 1));
  w.SetInputs({x});
  w.SetOutputs({fc, pw});
  return w.Finish();
}

struct Outputs {
  std::vector<int> fc_shape, pw_shape;
  std::vector<float> fc, pw;
};

// Builds an interpreter on `file`, optionally resizes the input, fills it
// from a fixed seed and runs it twice (the second run must repeat the first).
Outputs RunModel(const std::vector<uint8_t>& file, bool reference, const std::vector<int>& resize) {
  Outputs result;
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return result;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteOk);
  if (interpreter == nullptr) return result;
  interpreter->UseReferenceKernels(reference);
  if (!resize.empty()) {
    EXPECT_EQ(interpreter->ResizeInputTensor(interpreter->inputs()[0], resize), kTfLiteOk);
  }
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  TfLiteTensor* input = interpreter->input_tensor(0);
  std::mt19937 rng(8);
  const std::vector<float> x = RandomFloats(input->bytes / sizeof(float), rng, -2.0f, 2.0f);
  float* in = interpreter->typed_input_tensor<float>(0);
  if (in == nullptr) return result;
  std::copy(x.begin(), x.end(), in);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
    const TfLiteTensor* fc = interpreter->output_tensor(0);
    const TfLiteTensor* pw = interpreter->output_tensor(1);
    std::vector<float> fc_values(fc->data.f, fc->data.f + fc->bytes / sizeof(float));
    std::vector<float> pw_values(pw->data.f, pw->data.f + pw->bytes / sizeof(float));
    if (run == 1) {
      EXPECT_EQ(fc_values, result.fc);
      EXPECT_EQ(pw_values, result.pw);
    }
    result.fc_shape = Shape(fc);
    result.pw_shape = Shape(pw);
    result.fc = fc_values;
    result.pw = pw_values;
  }
  return result;
}

void ExpectClose(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(std::fabs(a[i] - b[i]) <= 1e-4f + 1e-4f * std::fabs(b[i]))
        << "element " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST(ConvGraph, FastAndReferenceAgree) {
  const std::vector<uint8_t> file = BuildModel();
  struct Case {
    std::vector<int> resize;
    std::vector<int> fc_shape, pw_shape;
  };
  // 17x13 -> max pool 9x7 -> depthwise (3x3 dilated 2, VALID, stride 1x2)
  // 5x2x16 -> average pool 2x2/2 VALID 2x1x16 -> 32 values per row of the
  // dense layer.
  const Case cases[] = {
      {{}, {1, 5}, {1, 9, 7, 3}},
      // Two images: two rows for the dense layer.
      {{2, 17, 13, 3}, {2, 5}, {2, 9, 7, 3}},
      // 18x16 -> 9x8 -> 5x2 -> 2x1: the same dense input size.
      {{1, 18, 16, 3}, {1, 5}, {1, 9, 8, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resize.empty() ? std::string("model shape") : std::string("resized"));
    const Outputs fast = RunModel(file, false, c.resize);
    const Outputs reference = RunModel(file, true, c.resize);
    EXPECT_EQ(fast.fc_shape, c.fc_shape);
    EXPECT_EQ(fast.pw_shape, c.pw_shape);
    EXPECT_EQ(reference.fc_shape, c.fc_shape);
    ExpectClose(fast.fc, reference.fc);
    ExpectClose(fast.pw, reference.pw);
    // The ReLU-fused dense layer must not be all zeros, or the test proves little.
    float sum = 0;
    for (float v : reference.fc) sum += v;
    EXPECT_GT(sum, 0.0f);
  }
}

TEST(ConvGraph, ResizeThatBreaksAShapeFailsAllocation) {
  const std::vector<uint8_t> file = BuildModel();
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size());
  ASSERT_NE(model, nullptr);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteOk);
  // 5x5 pools to 3x3, too small for the dilated 3x3 depthwise window.
  ASSERT_EQ(interpreter->ResizeInputTensor(interpreter->inputs()[0], {1, 5, 5, 3}), kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteError);
  EXPECT_EQ(interpreter->Invoke(), kTfLiteError);
}

}  // namespace
