#include "host/people.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "host/files.h"
#include "lightened_zve.h"
#include "svmFace.h"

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

// Writes content to path + ".new", syncs it, renames it over path and syncs
// the folder, so path holds either the old or the new content after a crash.
void replaceFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw HostError(tmp + ": cannot create: " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw HostError(tmp + ": cannot write: " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw HostError(tmp + ": cannot sync: " + std::strerror(e));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw HostError(path + ": cannot replace: " + std::strerror(e));
  }
  const std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// The feature file's lines as readEmbVecs splits them (a look-ahead for end
// of file before each line, the line feed dropped), so that line i is the
// line of record i.
std::vector<std::string> featureLines() {
  std::vector<std::string> lines;
  std::ifstream in(kFeatureFile);
  std::string line;
  while (in && in.peek() != std::ifstream::traits_type::eof()) {
    std::getline(in, line);
    lines.push_back(line);
  }
  return lines;
}

std::vector<faceVec_t> featureRecords() {
  int classCount = 0;
  return readEmbVecs(kFeatureFile, classCount);
}

// Labels of the feature file and of the names file with their line counts.
std::map<int, int> enrolledLabels(const std::vector<faceVec_t>& records, const Names& names) {
  std::map<int, int> counts;
  for (const auto& [label, name] : names) counts.emplace(label, 0);
  for (const faceVec_t& r : records) ++counts[r.label];
  return counts;
}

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
  std::ostringstream text;
  for (const auto& [label, name] : names) text << label << ' ' << name << '\n';
  replaceFile(kNamesFile, text.str());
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
  std::vector<Face> found;
  for (const EnrolmentFace& f : faces) found.push_back(f.face);
  return enrolmentEmbeddings(
      embedder, found, [&faces](size_t i) { return faces[i].picture; }, mode, augmented);
}

std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<Face>& faces,
                                           const std::function<cv::Mat(size_t)>& picture, CropMode mode,
                                           int& augmented) {
  augmented = 0;
  if (faces.empty()) return {};
  // Sample s is face s % n in variant s / n: each face's samples are made
  // together, from one look at its picture.
  std::vector<Embedding> samples(kEnrolSamples);
  const size_t n = faces.size();
  for (size_t p = 0; p < n && p < static_cast<size_t>(kEnrolSamples); ++p) {
    const cv::Mat shown = picture(p);
    for (size_t s = p; s < static_cast<size_t>(kEnrolSamples); s += n) {
      if (s >= n) ++augmented;
      samples[s] = embedder.embed(shown, faces[p], mode, kVariants[s / n]);
    }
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

std::vector<Person> listPeople() {
  EnrolmentLock lock;
  const Names names = readNames();
  std::vector<Person> people;
  for (const auto& [label, count] : enrolledLabels(featureRecords(), names)) {
    people.push_back({label, nameOf(names, label), count});
  }
  return people;
}

int unusedLabel(const std::vector<Person>& people) {
  int next = 0;
  for (const Person& p : people) next = std::max(next, p.label + 1);
  return next;
}

RemovalResult removePerson(int label) {
  EnrolmentLock lock;
  Names names = readNames();
  const std::vector<std::string> lines = featureLines();
  std::vector<faceVec_t> records = featureRecords();
  if (records.size() != lines.size()) {
    throw HostError(std::string(kFeatureFile) + " changed while it was read; nothing removed");
  }
  const auto labels = enrolledLabels(records, names);
  if (labels.find(label) == labels.end()) throw NotEnrolled("label " + std::to_string(label) + " is not enrolled");

  RemovalResult result;
  std::string kept;
  std::vector<faceVec_t> rest;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].label == label) {
      ++result.embeddings;
      continue;
    }
    kept += lines[i];
    kept += '\n';
    rest.push_back(std::move(records[i]));
  }
  replaceFile(kFeatureFile, kept);

  if (rest.empty()) {
    if (::unlink(kSvmModel) != 0 && errno != ENOENT) {
      throw HostError(std::string(kSvmModel) + ": cannot remove: " + std::strerror(errno));
    }
  } else {
    // A fresh classifier, as enrolment trains one; saveModel writes beside
    // the model and renames it into place.
    SVM_FACE_LIBSVM classifier;
    classifier.train(rest);
    classifier.saveModel(kSvmModel);
  }

  names.erase(std::remove_if(names.begin(), names.end(), [label](const auto& e) { return e.first == label; }),
              names.end());
  writeNames(names);
  result.people = static_cast<int>(labels.size()) - 1;
  return result;
}

void renamePerson(int label, const std::string& name) {
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError(problem);
  EnrolmentLock lock;
  Names names = readNames();
  const auto labels = enrolledLabels(featureRecords(), names);
  if (labels.find(label) == labels.end()) throw NotEnrolled("label " + std::to_string(label) + " is not enrolled");
  bool found = false;
  for (auto& [l, n] : names) {
    if (l == label) {
      n = name;
      found = true;
    }
  }
  if (!found) {
    names.emplace_back(label, name);
    std::sort(names.begin(), names.end());
  }
  writeNames(names);
}

}  // namespace zvehost
