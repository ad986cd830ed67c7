// Inputs that once broke the library (found by the fuzz targets), kept in
// tests/data/problematic/: each is run through the path that failed.
//   features_*.txt     a face feature file that enrolment appends to
// (model_*.tflite, the damaged network files, run in
// test_problematic_models.cpp.)
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightened_zve.h"
#include "problematic_files.h"
#include "test_util.h"

namespace {

// Enrolment after a feature file that ends in a partial line: the partial
// line is cut off, the complete lines before it stay as they were, and the
// 20 new records read back whole and in place.
TEST(ProblematicInputs, EnrolmentAfterDamagedFeatureFile) {
  const std::vector<std::string> files = ProblematicFiles("features_", ".txt");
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
