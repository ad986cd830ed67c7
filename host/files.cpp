#include "host/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvehost {

const char* const kDetectionModels[7] = {
    "/home/ubuntu/models/p1_det1.zve", "/home/ubuntu/models/p2_det1.zve",
    "/home/ubuntu/models/p3_det1.zve", "/home/ubuntu/models/p4_det1.zve",
    "/home/ubuntu/models/p5_det1.zve", "/home/ubuntu/models/r_det2.zve",
    "/home/ubuntu/models/o_det3.zve"};
const char* const kEmbeddingModel = "./ruvo/LightenedCNN_deploy_O1.zve";
const char* const kFcWeightFile = "./ruvo/fc_weight.bin";
const char* const kFcBiasFile = "./ruvo/fc_bias.bin";
const char* const kDataDir = "./ruvo/omz_data";
const char* const kSvmModel = "./ruvo/omz_data/svm_net.yaml";
const char* const kLabelLog = "./ruvo/omz_data/svm_labels.txt";
const char* const kFeatureFile = "./ruvo/omz_data/face_features.txt";
const char* const kNamesFile = "./ruvo/omz_data/names.txt";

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
    problems.push_back(path + " (" + std::to_string(size) + " bytes, expected " +
                       std::to_string(exactSize) + ")");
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
  for (const char* dir : {"./ruvo", kDataDir}) {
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

}  // namespace zvehost
