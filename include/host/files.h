// The working folder a host runs in: the fixed paths libzve_face.so reads,
// checks made before the library is called (it ends the process on a missing
// file), and HostError, the failure every host-layer call reports.
#ifndef ZVE_FACE_HOST_FILES_H
#define ZVE_FACE_HOST_FILES_H

#include <stdexcept>
#include <string>
#include <vector>

namespace zvehost {

// A failure to report to the user (one line, no stack trace).
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fixed paths the library reads (relative ones against the working
// directory).
extern const char* const kDetectionModels[7];
extern const char* const kEmbeddingModel;
extern const char* const kFcWeightFile;
extern const char* const kFcBiasFile;
extern const char* const kDataDir;      // "./ruvo/omz_data"
extern const char* const kSvmModel;     // "./ruvo/omz_data/svm_net.yaml"
extern const char* const kLabelLog;     // "./ruvo/omz_data/svm_labels.txt"
extern const char* const kFeatureFile;  // "./ruvo/omz_data/face_features.txt"
extern const char* const kNamesFile;    // "./ruvo/omz_data/names.txt", the host's

// Size of a readable regular file, or -1 with the reason in `why`.
long long readableFileSize(const std::string& path, std::string& why);

// Appends "path (reason)" to problems unless path is a readable, non-empty
// regular file of exactSize bytes (any size when exactSize < 0).
void requireFile(const std::string& path, long long exactSize, std::vector<std::string>& problems);

// The problems as indented lines, each after a newline.
std::string joinLines(const std::vector<std::string>& items);

// Creates ./ruvo/omz_data/ when missing; throws HostError when it cannot.
void ensureDataDir();

// While alive, the process's standard output (fd 1) goes to /dev/null: what
// was written before is flushed first and stays. For the library's own
// lines (it reports each training on stdout) where a host shows none.
class StdoutSilenced {
 public:
  StdoutSilenced();
  ~StdoutSilenced();
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FILES_H
