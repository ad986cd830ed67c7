#include "host/people.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/files.h"
#include "lightened_zve.h"

namespace zvehost {

namespace {

// Augmentations for enrolment when fewer than 20 faces are given: the
// plain crop first, then mirrored, shifted by 5 % of the crop side and
// scaled by 8 %, alone and combined.
const CropVariant kVariants[kEnrolSamples] = {
    {false, 0, 0, 1},        {true, 0, 0, 1},         {false, -0.05, 0, 1},     {false, 0.05, 0, 1},
    {false, 0, -0.05, 1},    {false, 0, 0.05, 1},     {true, -0.05, 0, 1},      {true, 0.05, 0, 1},
    {true, 0, -0.05, 1},     {true, 0, 0.05, 1},      {false, 0, 0, 0.92},      {false, 0, 0, 1.08},
    {true, 0, 0, 0.92},      {true, 0, 0, 1.08},      {false, -0.05, -0.05, 1}, {false, 0.05, 0.05, 1},
    {true, -0.05, 0.05, 1},  {true, 0.05, -0.05, 1},  {false, 0.03, -0.03, 0.96}, {true, -0.03, 0.03, 1.04},
};

}  // namespace

Names readNames() {
  Names names;
  std::ifstream in(kNamesFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int label = 0;
    if (!(fields >> label)) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.empty()) continue;
    names.emplace_back(label, name);
  }
  return names;
}

void writeNames(const Names& names) {
  const std::string tmp = std::string(kNamesFile) + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [label, name] : names) out << label << ' ' << name << '\n';
    out.flush();
    if (!out) throw HostError(tmp + ": cannot write the names file");
  }
  if (std::rename(tmp.c_str(), kNamesFile) != 0) {
    throw HostError(std::string(kNamesFile) + ": cannot replace the names file: " + std::strerror(errno));
  }
}

std::string nameOf(const Names& names, int label) {
  for (const auto& [l, n] : names) {
    if (l == label) return n;
  }
  return "label " + std::to_string(label);
}

std::string nameProblem(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name.find_first_of("\n\r") != std::string::npos) return "the name must be one line";
  if (name.front() == ' ') return "the name must not start with a space";
  return "";
}

EnrolmentLock::EnrolmentLock() {
  ensureDataDir();
  const std::string path = std::string(kDataDir) + "/.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw HostError(path + ": cannot open the enrolment lock: " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd_);
    throw HostError(path + ": cannot take the enrolment lock: " + std::strerror(e));
  }
}

EnrolmentLock::~EnrolmentLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<EnrolmentFace>& faces,
                                           CropMode mode, int& augmented) {
  augmented = 0;
  std::vector<Embedding> samples;
  if (faces.empty()) return samples;
  samples.reserve(kEnrolSamples);
  for (int s = 0; s < kEnrolSamples; ++s) {
    const size_t p = static_cast<size_t>(s) % faces.size();
    const size_t variant = static_cast<size_t>(s) / faces.size();
    if (variant > 0) ++augmented;
    samples.push_back(embedder.embed(faces[p].picture, faces[p].face, mode, kVariants[variant]));
  }
  return samples;
}

EnrolmentResult enrolPerson(int label, const std::string& name, const std::vector<Embedding>& samples) {
  if (label < 0) throw HostError("a label is a whole number >= 0");
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError(problem);
  if (samples.size() != static_cast<size_t>(kEnrolSamples)) {
    throw HostError("enrolment takes exactly " + std::to_string(kEnrolSamples) + " embeddings, not " +
                    std::to_string(samples.size()));
  }
  EnrolmentLock lock;
  Names names = readNames();
  bool known = false;
  for (const auto& [l, n] : names) {
    if (l != label) continue;
    if (n != name) {
      throw HostError("label " + std::to_string(label) + " is already enrolled as '" + n +
                      "'; choose another label (or the same name to add pictures of that person)");
    }
    known = true;
  }
  static float features[kEnrolSamples][128];
  for (int s = 0; s < kEnrolSamples; ++s) std::copy(samples[s].begin(), samples[s].end(), features[s]);
  if (svm_zve_train(label, features) != 0) {
    throw HostError(std::string("enrolment could not write to ") + kDataDir);
  }
  if (!known) {
    names.emplace_back(label, name);
    std::sort(names.begin(), names.end());
    writeNames(names);
  }
  EnrolmentResult result;
  result.addedToExisting = known;
  result.people = static_cast<int>(names.size());
  return result;
}

}  // namespace zvehost
