// Inputs that once broke the library (found by the fuzz targets), kept in
// tests/data/problematic/: each is run through the path that failed.
//   model_*.tflite     loader, AllocateTensors and Invoke, fast paths and
//                      reference kernels
//   features_*.txt     a face feature file that enrolment appends to
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightened_zve.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "test_util.h"

namespace {

std::vector<std::string> Files(const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(ZVE_PROBLEMATIC_DIR);
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(std::string(ZVE_PROBLEMATIC_DIR) + "/" + name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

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
  const std::vector<std::string> files = Files("model_", ".tflite");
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

// Enrolment after a feature file that ends in a partial line: the partial
// line is cut off, the complete lines before it stay as they were, and the
// 20 new records read back whole and in place.
TEST(ProblematicInputs, EnrolmentAfterDamagedFeatureFile) {
  const std::vector<std::string> files = Files("features_", ".txt");
  ASSERT_FALSE(files.empty());
  float rows[20][128];
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 128; ++j) rows[i][j] = std::sin(static_cast<float>(i * 128 + j)) * 0.5f;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    TempWorkDir dir;
    const std::string before = ReadFile(path);
    WriteFile("./ruvo/omz_data/face_features.txt", before);
    const size_t kept = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
    const size_t complete = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));

    testing::internal::CaptureStdout();
    const int rc = svm_zve_train(7, rows);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);

    const std::string after = ReadFile("./ruvo/omz_data/face_features.txt");
    EXPECT_EQ(after.compare(0, kept, before, 0, kept), 0) << "complete lines changed";
    int classCount = 0;
    const std::vector<faceVec_t> records = readEmbVecs("./ruvo/omz_data/face_features.txt", classCount);
    ASSERT_EQ(records.size(), complete + 20);
    for (size_t i = 0; i < 20; ++i) {
      const faceVec_t& r = records[complete + i];
      EXPECT_EQ(r.name, "dummy.jpg");
      EXPECT_EQ(r.label, 7);
      for (int j = 0; j < 128; ++j) EXPECT_NEAR(r.feature[j], rows[i][j], 1e-6f);
    }
  }
}

}  // namespace
