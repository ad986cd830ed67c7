// SVM classifier and identification entry points, end to end in a temporary
// working directory. Process-ending failures run in child processes.
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightened_zve.h"
#include "test_util.h"

namespace {

using Embedding = std::vector<float>;

// Well-separated people: a random centre per person on the unit sphere
// (scaled to 3) with Gaussian noise of 0.05 per component.
struct People {
  std::vector<Embedding> centres;
  std::mt19937 rng;
  explicit People(int n, unsigned seed = 5) : rng(seed) {
    std::normal_distribution<float> d(0.f, 1.f);
    for (int p = 0; p < n; ++p) {
      Embedding c(128);
      double n2 = 0;
      for (float& v : c) {
        v = d(rng);
        n2 += double(v) * v;
      }
      for (float& v : c) v = static_cast<float>(3.0 * v / std::sqrt(n2));
      centres.push_back(c);
    }
  }
  Embedding Sample(int p) {
    std::normal_distribution<float> d(0.f, 0.05f);
    Embedding e = centres[p];
    for (float& v : e) v += d(rng);
    return e;
  }
  std::vector<std::array<float, 128>> Twenty(int p) {
    std::vector<std::array<float, 128>> rows(20);
    for (auto& row : rows) {
      Embedding e = Sample(p);
      std::copy(e.begin(), e.end(), row.begin());
    }
    return rows;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "dummy.jpg <label>" then 128 fields " <digits>.<six digits>", one space
// apart, nothing after the last.
bool WellFormed(const std::string& line) {
  const std::string head = "dummy.jpg ";
  if (line.rfind(head, 0) != 0) return false;
  size_t at = head.size();
  auto digits = [&](size_t min_count) {
    size_t n = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at, ++n;
    return n >= min_count;
  };
  if (at < line.size() && line[at] == '-') ++at;
  if (!digits(1)) return false;
  for (int k = 0; k < 128; ++k) {
    if (at >= line.size() || line[at++] != ' ') return false;
    if (at < line.size() && line[at] == '-') ++at;
    if (!digits(1) || at >= line.size() || line[at++] != '.') return false;
    const size_t frac = at;
    digits(6);
    if (at - frac != 6) return false;
  }
  return at == line.size();
}

int Enrol(int label, std::vector<std::array<float, 128>>& rows) {
  return svm_zve_train(label, reinterpret_cast<float(*)[128]>(rows[0].data()));
}

// Gives one of the library's path globals another value until the end of
// the scope, even when an assertion returns early.
class PathOverride {
 public:
  PathOverride(std::string& path, const std::string& value) : path_(path), saved_(path) { path_ = value; }
  ~PathOverride() { path_ = saved_; }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string& path_;
  const std::string saved_;
};

const char* kModel = "./ruvo/omz_data/svm_net.yaml";
const char* kFeatures = "./ruvo/omz_data/face_features.txt";
const char* kLabels = "./ruvo/omz_data/svm_labels.txt";

// Runs first in this program, while no model has been loaded yet.
TEST(Identification, MainWithoutModelReturnsMinusOne) {
  ASSERT_EQ(svm.model, nullptr);
  ASSERT_EQ(nClass, 0);
  float f[128] = {};
  int label = 77;
  double p = 7.5;
  EXPECT_EQ(svm_zve_main(f, &label, &p), -1);
  EXPECT_EQ(label, 77);
  EXPECT_EQ(p, 7.5);
  EXPECT_EQ(svm_zve_exit(), 0);
}

TEST(Identification, GlobalsAtLoad) {
  EXPECT_EQ(data_path, "./ruvo/omz_data/face_features.txt");
  EXPECT_EQ(out_path, "./ruvo/omz_data/svm_net.yaml");
  EXPECT_EQ(svm.param.svm_type, C_SVC);
  EXPECT_EQ(svm.param.kernel_type, LINEAR);
  EXPECT_EQ(svm.param.probability, 1);
  EXPECT_EQ(svm.param.C, 1.0);
  EXPECT_EQ(svm.param.gamma, 0.0078125);
}

TEST(Classifier, ResizeGrowsOnlyAndKeepsIndices) {
  SVM_FACE_LIBSVM s;
  EXPECT_EQ(s.capacity, 1);
  EXPECT_EQ(s.prob.l, 1);
  EXPECT_EQ(s.nrClass, 0);
  EXPECT_EQ(s.model, nullptr);
  s.__resize(6);
  EXPECT_EQ(s.capacity, 6);
  svm_node* row5 = s.prob.x[5];
  s.__resize(2);
  EXPECT_EQ(s.capacity, 6);
  EXPECT_EQ(s.prob.l, 2);
  EXPECT_EQ(s.prob.x[5], row5);
  s.__resize(-3);
  EXPECT_EQ(s.prob.l, 0);
  s.__resize(9);
  EXPECT_EQ(s.capacity, 9);
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 128; ++j) ASSERT_EQ(s.prob.x[i][j].index, j + 1);
    ASSERT_EQ(s.prob.x[i][128].index, -1);
  }
}

TEST(Classifier, TrainSaveLoadPredict) {
  TempWorkDir dir;
  People people(3);
  std::vector<faceVec_t> records;
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 20; ++i) {
      faceVec_t r;
      r.name = "dummy.jpg";
      r.label = 10 + p;
      Embedding e = people.Sample(p);
      std::copy(e.begin(), e.end(), r.feature);
      records.push_back(r);
    }
  SVM_FACE_LIBSVM trainer;
  trainer.train(records);
  ASSERT_NE(trainer.model, nullptr);
  EXPECT_EQ(trainer.nrClass, 0);  // train leaves it
  EXPECT_EQ(trainer.prob.l, 60);
  EXPECT_EQ(trainer.testAcc(), 1.0f);
  // Predicting with the trained model must not disturb its support vectors.
  std::vector<double> probs(3);
  Embedding q = people.Sample(1);
  float* qp = q.data();
  EXPECT_EQ(trainer.predict(qp, probs.data()), 11);
  EXPECT_EQ(trainer.testAcc(), 1.0f);
  trainer.saveModel("m.txt");
  EXPECT_FALSE(Exists("m.txt.tmp"));
  trainer.__resize(0);
  EXPECT_TRUE(std::isnan(trainer.testAcc()));  // 0 / 0

  SVM_FACE_LIBSVM loaded;  // fresh instance: one query row, no train
  EXPECT_EQ(loaded.loadModel("m.txt"), 3);
  EXPECT_EQ(loaded.nrClass, 3);
  EXPECT_EQ(loaded.loadModel("m.txt"), 3);  // reload releases the old model
  int labels[3];
  svm_get_labels(loaded.model, labels);
  for (int p = 0; p < 3; ++p) {
    Embedding e = people.Sample(p);
    float* ep = e.data();
    std::fill(probs.begin(), probs.end(), -1.0);
    const int got = loaded.predict(ep, probs.data());
    EXPECT_EQ(got, 10 + p);
    double sum = 0;
    int best = 0;
    for (int k = 0; k < 3; ++k) {
      sum += probs[k];
      if (probs[k] > probs[best]) best = k;
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_EQ(labels[best], got);  // probabilities in the model's label order
  }
  SVM_FACE_LIBSVM empty;
  float* none = q.data();
  EXPECT_EQ(empty.predict(none, probs.data()), -1);
  EXPECT_EQ(empty.testAcc(), 0.f);
}

// --- Process-ending failures, each in a child process with its exact
// message and status.

TEST(ClassifierDeath, LoadMissingFile) {
  TempWorkDir dir;
  EXPECT_EXIT(svm_zve_init(), ::testing::ExitedWithCode(1),
              "^can't open model file \\./ruvo/omz_data/svm_net\\.yaml\n$");
  SVM_FACE_LIBSVM s;
  EXPECT_EXIT(s.loadModel("nope.model"), ::testing::ExitedWithCode(1), "^can't open model file nope\\.model\n$");
}

TEST(ClassifierDeath, LoadGarbageFile) {
  TempWorkDir dir;
  WriteFile(kModel, "this is not a model\n");
  EXPECT_EXIT(svm_zve_init(), ::testing::ExitedWithCode(1),
              "can't open model file \\./ruvo/omz_data/svm_net\\.yaml\n$");
}

TEST(ClassifierDeath, LoadModelWithoutProbability) {
  TempWorkDir dir;
  // A model trained straight with libsvm, probability off.
  People people(2);
  std::vector<std::vector<svm_node>> rows;
  std::vector<svm_node*> x;
  std::vector<double> y;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 5; ++i) {
      Embedding e = people.Sample(p);
      std::vector<svm_node> row(129);
      for (int j = 0; j < 128; ++j) row[j] = {j + 1, e[j]};
      row[128] = {-1, 0};
      rows.push_back(row);
      y.push_back(p);
    }
  for (auto& r : rows) x.push_back(r.data());
  svm_problem prob{static_cast<int>(y.size()), y.data(), x.data()};
  svm_parameter param = SVM_FACE_LIBSVM().param;
  param.probability = 0;
  svm_model* m = svm_train(&prob, &param);
  ASSERT_EQ(svm_save_model(kModel, m), 0);
  svm_free_and_destroy_model(&m);
  EXPECT_EXIT(svm_zve_init(), ::testing::ExitedWithCode(1), "^Model does not support probabiliy estimates\n$");
}

TEST(ClassifierDeath, SaveFailureKeepsThePreviousModel) {
  TempWorkDir dir;
  People people(2);
  std::vector<faceVec_t> records(40);
  for (int i = 0; i < 40; ++i) {
    records[i].label = i % 2;
    Embedding e = people.Sample(i % 2);
    std::copy(e.begin(), e.end(), records[i].feature);
  }
  SVM_FACE_LIBSVM s;
  s.train(records);
  s.saveModel("good.model");
  const std::string good = ReadFile("good.model");
  ASSERT_FALSE(good.empty());
  // The file beside the model cannot be written: saving fails, the good
  // model is left exactly as it was.
  ASSERT_EQ(mkdir("good.model.tmp", 0755), 0);
  EXPECT_EXIT(s.saveModel("good.model"), ::testing::ExitedWithCode(1), "^can't save model to file good\\.model\n$");
  EXPECT_EQ(ReadFile("good.model"), good);
  EXPECT_EXIT(s.saveModel("no/such/dir/m"), ::testing::ExitedWithCode(1), "^can't save model to file no/such/dir/m\n$");
  SVM_FACE_LIBSVM none;
  EXPECT_EXIT(none.saveModel("x.model"), ::testing::ExitedWithCode(1), "^can't save model to file x\\.model\n$");
  EXPECT_FALSE(Exists("x.model"));
}

TEST(IdentificationDeath, EnrolmentThatCannotSaveEndsTheProcess) {
  TempWorkDir dir;
  People people(1);
  auto rows = people.Twenty(0);
  const PathOverride missing(out_path, "./ruvo/missing_dir/svm_net.yaml");
  EXPECT_EXIT(Enrol(1, rows), ::testing::ExitedWithCode(1),
              "^can't save model to file \\./ruvo/missing_dir/svm_net\\.yaml\n$");
}

// --- Enrolment failures that return -1.

TEST(Identification, TrainWithoutFeatureFileWritesNothing) {
  People people(1);
  auto rows = people.Twenty(0);
  {
    TempWorkDir dir(/*with_data_dir=*/false);  // no ./ruvo/omz_data/
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Enrol(3, rows), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  {
    TempWorkDir dir;
    ASSERT_EQ(mkdir(kFeatures, 0755), 0);  // cannot be opened for appending
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Enrol(3, rows), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(Exists(kModel));
    EXPECT_FALSE(Exists(kLabels));
  }
  EXPECT_EQ(svm_zve_train(3, nullptr), -1);
}

TEST(Identification, LabelLogThatCannotOpenReturnsMinusOneAfterSaving) {
  TempWorkDir dir;
  People people(1);
  auto rows = people.Twenty(0);
  ASSERT_EQ(mkdir(kLabels, 0755), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Enrol(4, rows), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "train saveModel\n");
  EXPECT_EQ(Lines(ReadFile(kFeatures)).size(), 20u);
  EXPECT_TRUE(Exists(kModel));
}

TEST(Identification, NothingToTrainOnReturnsMinusOne) {
  TempWorkDir dir;
  People people(1);
  auto rows = people.Twenty(0);
  const PathOverride missing(data_path, "./ruvo/omz_data/other_file.txt");  // no records
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Enrol(2, rows), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Lines(ReadFile(kFeatures)).size(), 20u);
  EXPECT_FALSE(Exists(kModel));
  EXPECT_FALSE(Exists(kLabels));
}

TEST(Identification, EmptyOutPathSavesNothing) {
  TempWorkDir dir;
  People people(1);
  auto rows = people.Twenty(0);
  const PathOverride empty(out_path, "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Enrol(0, rows), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(Exists(kModel));
  EXPECT_EQ(Lines(ReadFile(kFeatures)).size(), 20u);
  EXPECT_EQ(ReadFile(kLabels), "0 -2\n");
}

TEST(Identification, ModelWithNoClassesFailsInit) {
  TempWorkDir dir;
  WriteFile(kModel,
            "svm_type c_svc\nkernel_type linear\nnr_class 0\ntotal_sv 0\nrho\nlabel\nprobA\nprobB\nnr_sv\nSV\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(svm_zve_init(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SVM model load failed\n");
  EXPECT_EQ(nClass, 0);
  float f[128] = {};
  int label = 5;
  double p = 0.25;
  EXPECT_EQ(svm_zve_main(f, &label, &p), -1);  // libsvm is not asked
  EXPECT_EQ(label, 5);
}

// --- End to end.

TEST(Identification, EnrolReloadIdentifyAndAgreeWithSvmPredict) {
  TempWorkDir dir;
  const int kPeople = 5;
  const int labels[kPeople] = {0, 3, 7, 12, 21};
  People people(kPeople, 17);

  // First enrolment: a one-class model.
  auto rows0 = people.Twenty(0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(Enrol(labels[0], rows0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "train saveModel\n");
  ASSERT_EQ(svm_zve_init(), 0);
  EXPECT_EQ(nClass, 1);

  std::vector<std::vector<std::array<float, 128>>> enrolled = {rows0};
  for (int p = 1; p < kPeople; ++p) {
    enrolled.push_back(people.Twenty(p));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Enrol(labels[p], enrolled.back()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "train saveModel\n");
  }
  // Enrolment alone does not change what svm_zve_main uses.
  EXPECT_EQ(nClass, 1);
  {
    Embedding e = people.Sample(3);
    int label = -9;
    double p = -1;
    ASSERT_EQ(svm_zve_main(e.data(), &label, &p), 0);
    EXPECT_EQ(label, labels[0]);
  }

  // Feature file: 20 lines per person, exact format.
  const std::vector<std::string> lines = Lines(ReadFile(kFeatures));
  ASSERT_EQ(lines.size(), 20u * kPeople);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(WellFormed(lines[i])) << lines[i];
    const int p = static_cast<int>(i / 20);
    char want[64];
    std::snprintf(want, sizeof want, "dummy.jpg %d %2.6f ", labels[p], double(enrolled[p][i % 20][0]));
    ASSERT_EQ(lines[i].rfind(want, 0), 0u) << lines[i];
  }
  EXPECT_EQ(ReadFile(kLabels), "0 -2\n3 1\n7 5\n12 10\n21 19\n");

  // The model file is libsvm's text format with probability information.
  const std::string model = ReadFile(kModel);
  EXPECT_EQ(model.rfind("svm_type c_svc\nkernel_type linear\nnr_class 5\n", 0), 0u) << model.substr(0, 200);
  EXPECT_NE(model.find("\nprobA "), std::string::npos);
  EXPECT_NE(model.find("\nprobB "), std::string::npos);
  EXPECT_NE(model.find("\nSV\n"), std::string::npos);
  EXPECT_FALSE(Exists(std::string(kModel) + ".tmp"));

  // Enrolling a label already present adds samples, not a class.
  auto more = people.Twenty(2);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(Enrol(labels[2], more), 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(svm_zve_init(), 0);
  EXPECT_EQ(nClass, kPeople);

  // Identify held-out embeddings, and write them for svm-predict.
  std::string test_file;
  std::vector<int> ours;
  for (int p = 0; p < kPeople; ++p)
    for (int k = 0; k < 4; ++k) {
      Embedding e = people.Sample(p);
      int label = -1;
      double prob = -1;
      ASSERT_EQ(svm_zve_main(e.data(), &label, &prob), 0);
      EXPECT_EQ(label, labels[p]);
      EXPECT_GT(prob, 1.0 / kPeople);
      EXPECT_LE(prob, 1.0);
      ours.push_back(label);
      std::ostringstream row;
      row << labels[p];
      row.precision(9);
      for (int j = 0; j < 128; ++j) row << ' ' << j + 1 << ':' << e[j];
      test_file += row.str() + "\n";
    }
  EXPECT_EQ(svm_zve_exit(), 0);

#ifdef ZVE_SVM_PREDICT
  WriteFile("test.svm", test_file);
  const std::string cmd =
      std::string(ZVE_SVM_PREDICT) + " -b 1 test.svm " + kModel + " predictions.txt > predict.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile("predict.log");
  const std::vector<std::string> pred = Lines(ReadFile("predictions.txt"));
  ASSERT_EQ(pred.size(), ours.size() + 1);
  EXPECT_EQ(pred[0].rfind("labels ", 0), 0u);  // probability output header
  for (size_t i = 0; i < ours.size(); ++i) {
    std::istringstream in(pred[i + 1]);
    double label = 0;
    in >> label;
    EXPECT_EQ(static_cast<int>(label), ours[i]) << pred[i + 1];
  }
#else
  GTEST_SKIP() << "svm-predict not installed (Debian package libsvm-tools)";
#endif
}

}  // namespace
