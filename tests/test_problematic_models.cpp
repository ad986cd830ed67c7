// Damaged network files that once broke the runtime (found by the fuzz
// targets), kept in tests/data/problematic/model_*.tflite: each is loaded,
// allocated and run on the fast paths and on the reference kernels. Needs
// the bundled runtime, whose interpreter can switch to its reference
// kernels.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "problematic_files.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

constexpr size_t kMaxRunBytes = size_t{64} << 20;

struct QuietReporter : tflite::ErrorReporter {
  int Report(const char*, va_list) override { return 0; }
};

struct ModelRun {
  bool allocated = false;
  bool invoked = false;  // false also when the graph was too large to run
  std::vector<std::vector<float>> outputs;
};

ModelRun RunModel(const tflite::FlatBufferModel& model, bool reference) {
  ModelRun run;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(model, resolver)(&interpreter) != kTfLiteOk) return run;
  interpreter->UseReferenceKernels(reference);
  run.allocated = interpreter->AllocateTensors() == kTfLiteOk;
  if (!run.allocated) return run;
  // A damaged file may ask for a valid but enormous amount of work; such
  // graphs are only allocated (which is where the fast kernels set up).
  size_t bytes = 0;
  for (size_t i = 0; i < interpreter->tensors_size(); ++i) bytes += interpreter->tensor(static_cast<int>(i))->bytes;
  if (bytes > kMaxRunBytes) return run;
  for (int index : interpreter->inputs()) {
    TfLiteTensor* t = interpreter->tensor(index);
    for (size_t k = 0; k < t->bytes; ++k) t->data.raw[k] = static_cast<char>(k % 7);
  }
  run.invoked = interpreter->Invoke() == kTfLiteOk;
  for (int index : interpreter->outputs()) {
    const TfLiteTensor* t = interpreter->tensor(index);
    const float* f = t->type == kTfLiteFloat32 ? t->data.f : nullptr;
    run.outputs.emplace_back(f, f == nullptr ? f : f + t->bytes / sizeof(float));
  }
  return run;
}

// A damaged model either fails to load or allocate with an error, or runs;
// when it runs, the fast paths give what the reference kernels give (a
// fast kernel that gives up must hand over to the reference one).
TEST(ProblematicInputs, ModelsLoadOrFailCleanlyAndFastPathsMatchReference) {
  const std::vector<std::string> files = ProblematicFiles("model_", ".tflite");
  ASSERT_FALSE(files.empty());
  QuietReporter reporter;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::unique_ptr<tflite::FlatBufferModel> model = tflite::FlatBufferModel::BuildFromFile(path.c_str(), &reporter);
    if (model == nullptr) continue;
    const ModelRun fast = RunModel(*model, false);
    const ModelRun ref = RunModel(*model, true);
    EXPECT_EQ(fast.allocated, ref.allocated);
    EXPECT_EQ(fast.invoked, ref.invoked);
    if (!fast.invoked || !ref.invoked || fast.outputs.empty()) continue;
    ASSERT_EQ(fast.outputs.size(), ref.outputs.size());
    for (size_t o = 0; o < fast.outputs.size(); ++o) {
      ASSERT_EQ(fast.outputs[o].size(), ref.outputs[o].size());
      for (size_t k = 0; k < fast.outputs[o].size(); ++k) {
        const float a = fast.outputs[o][k], b = ref.outputs[o][k];
        if (std::isnan(a) || std::isnan(b)) {
          EXPECT_EQ(std::isnan(a), std::isnan(b)) << "output " << o << " element " << k;
        } else {
          EXPECT_NEAR(a, b, 1e-4f * (1.0f + std::fabs(b))) << "output " << o << " element " << k;
        }
      }
    }
  }
}

}  // namespace
