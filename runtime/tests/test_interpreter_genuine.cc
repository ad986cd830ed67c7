// The genuine converter files through the whole runtime with the builtin
// kernels: load, build, allocate, run; fast and reference paths agree, and
// the spelled-out softmax of the MTCNN networks gives probabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

using zve_test::CollectingReporter;

struct Outputs {
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<int>> shapes;
};

// Runs `file` on a fixed pseudo-random input in [-1, 1], after resizing the
// input to `input_shape` when it is not empty.
Outputs RunModel(const std::string& file, const std::vector<int>& input_shape, bool reference) {
  Outputs run;
  CollectingReporter reporter;
  auto model = tflite::FlatBufferModel::BuildFromFile(file.c_str(), &reporter);
  EXPECT_NE(model, nullptr) << reporter.all();
  if (model == nullptr) return run;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1), kTfLiteOk) << reporter.all();
  if (interpreter == nullptr) return run;
  interpreter->UseReferenceKernels(reference);
  if (!input_shape.empty()) {
    EXPECT_EQ(interpreter->ResizeInputTensor(interpreter->inputs()[0], input_shape), kTfLiteOk);
  }
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk) << reporter.all();
  float* in = interpreter->typed_input_tensor<float>(0);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return run;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const TfLiteTensor* input = interpreter->input_tensor(0);
  for (size_t i = 0; i < input->bytes / sizeof(float); ++i) in[i] = dist(rng);
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk) << reporter.all();
  for (size_t k = 0; k < interpreter->outputs().size(); ++k) {
    const TfLiteTensor* t = interpreter->output_tensor(k);
    const float* data = interpreter->typed_output_tensor<float>(static_cast<int>(k));
    EXPECT_NE(data, nullptr);
    if (data == nullptr) continue;
    run.outputs.emplace_back(data, data + t->bytes / sizeof(float));
    run.shapes.emplace_back(t->dims->data, t->dims->data + t->dims->size);
  }
  EXPECT_TRUE(reporter.messages.empty()) << reporter.all();
  return run;
}

struct Case {
  const char* file;
  std::vector<int> input_shape;  // empty: as in the file
  std::vector<std::vector<int>> output_shapes;
  bool first_output_is_softmax;
};

TEST(GenuineModels, RunAndFastMatchesReference) {
  const std::string dir = zve_test::AssetsDir();
  if (dir.empty()) GTEST_SKIP() << "ZVE_ASSETS_DIR is not set";
  const Case cases[] = {
      // P-Net on a small frame: 3x3 conv, 2x2 pool, two 3x3 convs.
      {"pnet.tflite", {1, 30, 40, 3}, {{1, 10, 15, 2}, {1, 10, 15, 4}}, true},
      {"rnet.tflite", {}, {{1, 2}, {1, 4}}, true},
      {"onet.tflite", {}, {{1, 2}, {1, 4}, {1, 10}}, true},
      {"MobileFaceNet.tflite", {}, {{2, 192}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outputs fast = RunModel(dir + "/" + c.file, c.input_shape, false);
    const Outputs ref = RunModel(dir + "/" + c.file, c.input_shape, true);
    ASSERT_EQ(fast.shapes, c.output_shapes);
    ASSERT_EQ(ref.shapes, c.output_shapes);
    for (size_t k = 0; k < fast.outputs.size(); ++k) {
      const auto& f = fast.outputs[k];
      const auto& r = ref.outputs[k];
      float scale = 0;
      for (float v : r) scale = std::max(scale, std::fabs(v));
      for (size_t i = 0; i < f.size(); ++i) {
        ASSERT_TRUE(std::isfinite(r[i])) << "output " << k << " [" << i << "]";
        ASSERT_NEAR(f[i], r[i], 1e-4f * std::max(1.0f, scale)) << "output " << k << " [" << i << "]";
      }
    }
    if (c.first_output_is_softmax) {
      // Two-class face probabilities along the last axis.
      const auto& p = ref.outputs[0];
      for (size_t i = 0; i + 1 < p.size(); i += 2) {
        ASSERT_GE(p[i], 0.0f);
        ASSERT_NEAR(p[i] + p[i + 1], 1.0f, 1e-5f) << i;
      }
    }
  }
}

}  // namespace
