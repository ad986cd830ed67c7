// Face identification: the identification entry points and their globals;
// the face feature file is read and written by store/feature_file.
#include "lightened_zve.h"

#include <cstdio>
#include <memory>

#include "networks/network_set.h"
#include "store/feature_file.h"

// Globals, built in this order at load (svm first: its constructor silences
// libsvm for the process) and destroyed in reverse.
SVM_FACE_LIBSVM svm;
std::string data_path = zve::kFeatureFile;
std::string out_path = zve::kSvmModelFile;
int nClass = 0;

namespace {

constexpr int kEnrolRows = 20;
using zve::kFeatureFile;
using zve::kLabelFile;

}  // namespace

// ---------------------------------------------------------------------------
// Face feature store

std::vector<faceVec_t> readEmbVecs(std::string path, int& classCount) { return zve::ReadFeatureFile(path, classCount); }

// ---------------------------------------------------------------------------
// Identification entry points

int svm_zve_init() {
  nClass = svm.loadModel(zve::kSvmModelFile);
  if (nClass == 0) {
    std::printf("SVM model load failed\n");
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

int svm_zve_main(float* feature, int* label, double* maxProb) {
  // Without a loaded model with classes libsvm is never reached.
  if (svm.model == nullptr || nClass <= 0 || feature == nullptr || label == nullptr || maxProb == nullptr) return -1;
  std::unique_ptr<double[]> probs(new double[static_cast<size_t>(nClass)]());
  *label = svm.predict(feature, probs.get());
  *maxProb = 0.0;
  for (int i = 0; i < nClass; ++i)
    if (probs[i] >= *maxProb) *maxProb = probs[i];
  return 0;
}

int svm_zve_exit() { return 0; }

int svm_zve_train(int label, float (*features)[128]) {
  if (features == nullptr) return -1;
  SVM_FACE_LIBSVM local;

  // The 20 lines are formatted first and appended in one write, then synced:
  // a process killed mid-enrolment leaves at most one partial last line,
  // which the next enrolment cuts off before appending.
  std::string lines;
  char number[64];
  for (int i = 0; i < kEnrolRows; ++i) {
    std::snprintf(number, sizeof number, "dummy.jpg %d", label);
    lines += number;
    for (int j = 0; j < zve::kFeatureValues; ++j) {
      std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(features[i][j]));
      lines += number;
    }
    lines += '\n';
  }
  if (!zve::AppendLines(kFeatureFile, lines)) return -1;  // nothing retrained

  int classCount = 0;
  std::vector<faceVec_t> records = readEmbVecs(data_path, classCount);
  // Nothing to train on (data_path names another, unreadable file): libsvm
  // is not handed an empty problem.
  if (records.empty()) return -1;
  local.train(records);

  if (!out_path.empty()) {
    std::printf("train saveModel\n");
    std::fflush(stdout);
    local.saveModel(out_path);
  }

  FILE* log = std::fopen(kLabelFile, "a");
  if (log == nullptr) return -1;
  std::fprintf(log, "%d %lld\n", label, static_cast<long long>(label) - 2);
  std::fclose(log);
  return 0;
}
