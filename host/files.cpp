#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/recognition.h"
#include "networks/network_set.h"

namespace zvehost {

// The library's own paths (src/networks/network_set.h) and the host's files
// beside them.
const char* const kDetectionModels[7] = {zve::kDetectionPaths[0], zve::kDetectionPaths[1], zve::kDetectionPaths[2],
                                         zve::kDetectionPaths[3], zve::kDetectionPaths[4], zve::kDetectionPaths[5],
                                         zve::kDetectionPaths[6]};
static_assert(zve::kDetectionNets == 7, "the host's list of detection networks");
const char* const kEmbeddingModel = zve::kEmbeddingPath;
const char* const kFcWeightFile = zve::kFcWeightPath;
const char* const kFcBiasFile = zve::kFcBiasPath;
const char* const kDataDir = zve::kDataFolder;
const char* const kSvmModel = zve::kSvmModelFile;
const char* const kLabelLog = zve::kLabelFile;
const char* const kFeatureFile = zve::kFeatureFile;
const char* const kNamesFile = zve::kNamesFile;
const char* const kThresholdsFile = zve::kThresholdsFile;

// Size of a readable regular file, or -1 with why in `why`.
long long readableFileSize(const std::string& path, std::string& why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return -1;
  }
  if (access(path.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

void requireFile(const std::string& path, long long exactSize, std::vector<std::string>& problems) {
  std::string why;
  const long long size = readableFileSize(path, why);
  if (size < 0) {
    problems.push_back(path + " (" + why + ")");
  } else if (exactSize >= 0 && size != exactSize) {
    problems.push_back(path + " (" + std::to_string(size) + " bytes, expected " + std::to_string(exactSize) + ")");
  } else if (size == 0) {
    problems.push_back(path + " (empty)");
  }
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "\n  " + s;
  return out;
}

void ensureDataDir() {
  for (const char* dir : {"./" ZVE_EMBEDDING_FOLDER, kDataDir}) {
    struct stat st {};
    if (stat(dir, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw HostError(std::string(dir) + " exists but is not a folder");
      continue;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      throw HostError(std::string("cannot create ") + dir + ": " + std::strerror(errno));
    }
  }
}

StdoutSilenced::StdoutSilenced() {
  std::cout.flush();
  std::fflush(stdout);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  saved_ = devNull < 0 ? -1 : fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_ >= 0) dup2(devNull, 1);
  if (devNull >= 0) close(devNull);
}

StdoutSilenced::~StdoutSilenced() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
}

}  // namespace zvehost
