// Enrolment fuzz target: a mutated face feature file, then svm_zve_train
// (append, read back with readEmbVecs, train, save) and svm_zve_init on the
// saved model, in a private working directory holding ./ruvo/omz_data/.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lightened_zve.h"

namespace {

const char* const kFeatures = "./ruvo/omz_data/face_features.txt";
constexpr int kLabel = 3;

float g_rows[20][128];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz_enrol_XXXXXX";
  if (::mkdtemp(&dir[0]) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
  if (::mkdir("ruvo", 0755) != 0 || ::mkdir("ruvo/omz_data", 0755) != 0) std::abort();
  // "train saveModel" on every run would drown the fuzzer's own output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 128; ++j) g_rows[i][j] = std::sin(static_cast<float>(i * 128 + j)) * 0.5f;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(kFeatures, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  // Finite values far outside the embedding range make libsvm's solver run
  // to its iteration limit (tens of seconds per enrolment, a known cost of
  // such files, see the bad-input notes): not run, so the search stays fast.
  int before = 0;
  for (const faceVec_t& r : readEmbVecs(kFeatures, before))
    for (float v : r.feature)
      if (std::isfinite(v) && std::fabs(v) > 1e3f) return 0;
  std::remove("./ruvo/omz_data/svm_net.yaml");

  if (svm_zve_train(kLabel, g_rows) != 0) std::abort();

  // The file now holds the complete lines it had (a partial last line is
  // dropped) and then the 20 new records, read back as written.
  size_t complete = 0;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '\n') ++complete;
  int classCount = 0;
  const std::vector<faceVec_t> records = readEmbVecs(kFeatures, classCount);
  if (records.size() != complete + 20) std::abort();
  for (size_t i = 0; i < 20; ++i) {
    const faceVec_t& r = records[records.size() - 20 + i];
    if (r.name != "dummy.jpg" || r.label != kLabel) std::abort();
    for (int j = 0; j < 128; ++j)
      if (std::fabs(r.feature[j] - g_rows[i][j]) > 1e-6f) std::abort();
  }

  // The saved model loads (a broken one ends the process) and answers with
  // one of its classes.
  if (svm_zve_init() == 0) {
    int label = -1;
    double prob = -1.0;
    if (svm_zve_main(g_rows[0], &label, &prob) != 0) std::abort();
    if (!(prob >= 0.0 && prob <= 1.0)) std::abort();
  }
  return 0;
}
