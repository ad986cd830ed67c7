// Face identification: the face feature store and the identification
// entry points.
#include "lightened_zve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

// Globals, built in this order at load (svm first: its constructor silences
// libsvm for the process) and destroyed in reverse.
SVM_FACE_LIBSVM svm;
std::string data_path = "./ruvo/omz_data/face_features.txt";
std::string out_path = "./ruvo/omz_data/svm_net.yaml";
int nClass = 0;

namespace {

constexpr int kDims = 128;
constexpr int kEnrolRows = 20;
const char* const kModelFile = "./ruvo/omz_data/svm_net.yaml";
const char* const kFeatureFile = "./ruvo/omz_data/face_features.txt";
const char* const kLabelFile = "./ruvo/omz_data/svm_labels.txt";

// Narrows to float without the undefined conversion of a finite double
// beyond float's range: those become infinities, as IEEE rounding would.
float to_float(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) return v > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(v);
}

// Splits the last token off line[0, end): the token starts after the last
// space before `end`, or at the start of the line when there is none. The
// space is overwritten with a terminator so that the token can be converted
// in place; `end` becomes the position of that space (0 when none), so the
// next token comes from the text before it and nothing outside the line is
// ever touched.
const char* take_last_token(std::string& line, size_t& end, bool* found = nullptr) {
  size_t start = 0;
  size_t next_end = 0;
  if (found != nullptr) *found = false;
  if (end > 0) {
    const size_t space = line.rfind(' ', end - 1);
    if (space != std::string::npos) {
      start = space + 1;
      next_end = space;
      line[space] = '\0';
      if (found != nullptr) *found = true;
    }
  }
  // Nothing left in play: an empty token (the line's own terminator).
  if (end == 0) return line.c_str() + line.size();
  end = next_end;
  return line.c_str() + start;
}

// Cuts a last line that has no line feed (left by a write that was
// interrupted) off the file open at fd, so that the next line appended starts
// a record of its own instead of joining the broken one. Complete lines are
// never touched.
bool drop_partial_last_line(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return end == 0;
  char last = '\n';
  if (::pread(fd, &last, 1, end - 1) != 1) return false;
  if (last == '\n') return true;
  char chunk[4096];
  off_t keep = 0;  // bytes up to and including the last line feed
  for (off_t pos = end; pos > 0 && keep == 0;) {
    const off_t from = pos > static_cast<off_t>(sizeof chunk) ? pos - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t got = ::pread(fd, chunk, static_cast<size_t>(pos - from), from);
    if (got != pos - from) return false;
    for (ssize_t i = got; i > 0; --i)
      if (chunk[i - 1] == '\n') {
        keep = from + i;
        break;
      }
    pos = from;
  }
  return ::ftruncate(fd, keep) == 0;
}

// Appends `text` to the file at `path` (created if missing) in one write
// where the system allows it, after dropping a partial last line, and syncs
// it to disk. False when the file cannot be opened or written.
bool append_lines(const char* path, const std::string& text) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = drop_partial_last_line(fd);
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Face feature store

std::vector<faceVec_t> readEmbVecs(std::string path, int& classCount) {
  std::vector<faceVec_t> records;
  classCount = 0;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (in) {
    std::string line;
    while (in.peek() != std::char_traits<char>::eof()) {
      std::getline(in, line);
      faceVec_t rec;
      // The end of the text in play; tokens are cut off it from the back.
      // A token ends at the first terminator, so a zero byte inside a line
      // just ends that token early.
      size_t end = line.size();
      for (int k = kDims - 1; k >= 0; --k) rec.feature[k] = to_float(std::strtod(take_last_token(line, end), nullptr));
      bool had_space = false;
      const long lab = std::strtol(take_last_token(line, end, &had_space), nullptr, 10);
      rec.label = static_cast<int>(lab);
      if (rec.label > classCount) classCount = rec.label;
      // The name is everything before the label's space.
      if (had_space) rec.name.assign(line, 0, end);
      records.push_back(rec);
    }
  }
  // One more than the largest label; saturates instead of overflowing.
  if (classCount < INT_MAX) ++classCount;
  return records;
}

// ---------------------------------------------------------------------------
// Identification entry points

int svm_zve_init() {
  nClass = svm.loadModel(kModelFile);
  if (nClass == 0) {
    std::printf("SVM model load failed\n");
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

int svm_zve_main(float* feature, int* label, double* maxProb) {
  // Without a loaded model with classes libsvm is never reached.
  if (svm.model == nullptr || nClass <= 0 || feature == nullptr || label == nullptr || maxProb == nullptr)
    return -1;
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
    for (int j = 0; j < kDims; ++j) {
      std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(features[i][j]));
      lines += number;
    }
    lines += '\n';
  }
  if (!append_lines(kFeatureFile, lines)) return -1;  // nothing retrained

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
