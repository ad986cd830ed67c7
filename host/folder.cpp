#include "host/folder.h"

#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "lightened_zve.h"
#include "networks/network_set.h"
#include "store/durable_file.h"
#include "svmFace.h"

namespace zvehost {

namespace {

// The four files a change may touch, by name within kDataDir.
const char* const kChangedFiles[] = {"face_features.txt", "svm_labels.txt", "svm_net.yaml", "names.txt"};
// Files a change keeps too when it says so (FolderChange's `also`): the
// rejections, which an import of a gallery bundle rewrites with the people.
const char* const kAlsoChangedFiles[] = {"visitors/rejections.txt"};
// Temporary files the writers leave beside them when they die.
const char* const kTemporaryFiles[] = {
    "face_features.txt.new", "svm_labels.txt.new", "svm_net.yaml.new", "svm_net.yaml.tmp",
    "names.txt.new",         "thresholds.txt.new", ".change.new",      "visitors/rejections.txt.new"};
const char* const kRecordHeader = "zve-face folder change";

std::string inData(const std::string& name) { return std::string(kDataDir) + "/" + name; }
std::string recordPath() { return inData(".change"); }
// Beside the four files, for a file in a subfolder too (its '/' made '.').
std::string keptPath(std::string file) {
  std::replace(file.begin(), file.end(), '/', '.');
  return inData(".before." + file);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errorText(const std::string& what, const std::string& path) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// The feature file's state when the change under way on this thread began
// (retrainModel compares with it); a FolderChange sets it.
struct FeaturesBefore {
  bool active = false;
  bool existed = false;
  long long size = 0;
};
thread_local FeaturesBefore tFeaturesBefore;

int tPeopleLimit = 0;  // 0: not set (the environment's, else the default)

std::function<void(const std::string&)>& reporter() {
  static std::function<void(const std::string&)> report = [](const std::string& note) {
    std::cerr << "zve-face: " << note << std::endl;
  };
  return report;
}

bool isAlsoChangedFile(const std::string& name) {
  for (const char* f : kAlsoChangedFiles) {
    if (name == f) return true;
  }
  return false;
}

bool isChangedFile(const std::string& name) {
  for (const char* f : kChangedFiles) {
    if (name == f) return true;
  }
  return isAlsoChangedFile(name);
}

struct Record {
  std::string what;
  struct Entry {
    std::string file;
    bool existed = false;
    long long size = 0;
  };
  std::vector<Entry> entries;
};

// The intent record; throws HostError for one that is not ours (it is
// written by rename, so a crash cannot leave it half written).
Record readRecord() {
  std::ifstream in(recordPath());
  if (!in) throw HostError(errorText("cannot read the record of an unfinished change", recordPath()));
  std::string line;
  Record record;
  bool header = false;
  while (std::getline(in, line)) {
    if (!header) {
      header = line == kRecordHeader;
      if (!header) break;
      continue;
    }
    std::istringstream fields(line);
    std::string key, file;
    fields >> key;
    if (key == "what") {
      std::getline(fields >> std::ws, record.what);
      continue;
    }
    Record::Entry e;
    if (!(fields >> file) || !isChangedFile(file) || (key != "keep" && key != "none") ||
        (key == "keep" && !(fields >> e.size && e.size >= 0))) {
      throw HostError(recordPath() + ": not a record of a change ('" + line +
                      "'); move it away and run zve-face check");
    }
    e.file = file;
    e.existed = key == "keep";
    record.entries.push_back(e);
  }
  if (!header) throw HostError(recordPath() + ": not a record of a change; move it away and run zve-face check");
  return record;
}

// Puts one file back as it was kept: its kept link (or copy) renamed back
// over it, then cut back to its kept size (an append in place shares the
// link's content); a file that did not exist is removed. Safe to repeat
// after a crash halfway through.
void restore(const Record::Entry& e) {
  const std::string path = inData(e.file), kept = keptPath(e.file);
  if (!e.existed) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw HostError(errorText("cannot remove", path));
    ::unlink(kept.c_str());
    return;
  }
  if (exists(kept)) {
    // A file of a subfolder: the folder made again if it went (a copy of
    // the data folder, for a dry run, holds the kept link only).
    const size_t slash = e.file.rfind('/');
    if (slash != std::string::npos) ::mkdir(inData(e.file.substr(0, slash)).c_str(), 0755);
    // Renaming a link over another link of the same file changes nothing
    // and leaves both: the kept name is then removed by hand.
    if (std::rename(kept.c_str(), path.c_str()) != 0) throw HostError(errorText("cannot restore", path));
    ::unlink(kept.c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;  // removed by hand since: nothing left to cut back
  if (fd < 0) throw HostError(errorText("cannot restore", path));
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size > e.size) ok = ::ftruncate(fd, static_cast<off_t>(e.size)) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw HostError(errorText("cannot cut back", path));
}

void rollBack(const std::vector<Record::Entry>& entries) {
  for (const Record::Entry& e : entries) restore(e);
  zve::SyncFolderOf(recordPath());
  if (::unlink(recordPath().c_str()) != 0 && errno != ENOENT) {
    throw HostError(errorText("cannot remove the record of a change", recordPath()));
  }
  zve::SyncFolderOf(recordPath());
}

// Keeps the state of one file before a change: a hard link to it, or a
// synced copy where the file system has none.
void keep(const std::string& file) {
  const std::string path = inData(file), kept = keptPath(file);
  ::unlink(kept.c_str());
  if (::link(path.c_str(), kept.c_str()) == 0) return;
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOSYS && errno != EOPNOTSUPP) {
    throw HostError(errorText("cannot keep the state of", path));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) throw HostError(errorText("cannot read", path));
  replaceFile(kept, content.str());
}

// Recovery under the lock: an unfinished change rolled back, leftovers
// removed, a half last line cut off the feature file. writable: false for a
// reader that could not open the lock for writing.
std::vector<std::string> recover(bool writable) {
  std::vector<std::string> notes;
  if (exists(recordPath())) {
    if (!writable) {
      throw HostError(std::string(kDataDir) +
                      " holds an unfinished change that needs rolling back; run zve-face check where the folder "
                      "can be written");
    }
    const Record record = readRecord();
    rollBack(record.entries);
    notes.push_back("rolled back an unfinished " + (record.what.empty() ? std::string("change") : record.what) +
                    " (the folder is as it was before it)");
  }
  if (!writable) return notes;
  std::vector<std::string> keptFiles(std::begin(kChangedFiles), std::end(kChangedFiles));
  keptFiles.insert(keptFiles.end(), std::begin(kAlsoChangedFiles), std::end(kAlsoChangedFiles));
  for (const std::string& file : keptFiles) {
    const std::string kept = keptPath(file);
    if (exists(kept) && ::unlink(kept.c_str()) == 0) notes.push_back("removed the leftover " + kept);
  }
  for (const char* file : kTemporaryFiles) {
    const std::string path = inData(file);
    if (exists(path) && ::unlink(path.c_str()) == 0) notes.push_back("removed the leftover " + path);
  }
  // Not through a link planted in place of the file.
  const int fd = ::open(kFeatureFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const long long cut = zve::DropPartialLastLine(fd);
    if (cut > 0 && ::fsync(fd) == 0) {
      notes.push_back("cut " + std::to_string(cut) + " bytes of an unfinished last line off " + kFeatureFile);
    }
    ::close(fd);
  }
  return notes;
}

// Embeddings per label of the feature file as the change under way found
// it: the first `size` bytes of its kept link (a replacement leaves the old
// content there; an append shares it, and the kept size says where the old
// content ends), read as the library reads the file.
std::map<int, size_t> labelCountsBefore() {
  std::map<int, size_t> counts;
  const FeaturesBefore& before = tFeaturesBefore;
  if (!before.active || !before.existed || before.size == 0) return counts;
  const std::string kept = keptPath("face_features.txt");
  std::ifstream in(kept, std::ios::binary);
  if (!in) throw HostError(errorText("cannot read the kept state of the feature file", kept));
  // The records of the first `size` bytes: one per line begun there.
  size_t lines = 0;
  long long left = before.size;
  char buffer[1 << 16];
  char last = '\n';
  while (left > 0 && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min<long long>(left, sizeof buffer)));
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) lines += buffer[i] == '\n';
    if (n > 0) last = buffer[n - 1];
    left -= n;
    if (n == 0) break;
  }
  if (last != '\n') ++lines;
  int classCount = 0;
  const std::vector<faceVec_t> records = readEmbVecs(kept, classCount);
  for (size_t i = 0; i < records.size() && i < lines; ++i) ++counts[records[i].label];
  return counts;
}

// Refuses records that leave more people than the limit (when more than
// before), a label of more than kMaxEnrolments enrolments (when more than
// before) or one of embeddings that are not whole enrolments (unless that
// label had just as many before).
void refuseWorseFeatures(const std::vector<faceVec_t>& records) {
  std::map<int, size_t> after;
  for (const faceVec_t& r : records) ++after[r.label];
  const std::map<int, size_t> before = labelCountsBefore();
  const size_t limit = static_cast<size_t>(peopleLimit());
  if (after.size() > limit && after.size() > before.size()) {
    throw ChangeRefused("the change would leave " + std::to_string(after.size()) + " people in " + kDataDir +
                        ", more than the " + std::to_string(limit) +
                        " it takes (--max-people, ZVE_FACE_MAX_PEOPLE); nothing changed");
  }
  for (const auto& [label, count] : after) {
    const auto had = before.find(label);
    const size_t most = static_cast<size_t>(kMaxEnrolments * kEnrolSamples);
    if (count > most && (had == before.end() || had->second < count)) {
      throw ChangeRefused("label " + std::to_string(label) + " would have " + std::to_string(count) +
                          " embeddings, more than the " + std::to_string(kMaxEnrolments) + " enrolments of " +
                          std::to_string(kEnrolSamples) + " one person may have; nothing changed");
    }
    if (count % kEnrolSamples == 0) continue;
    if (had != before.end() && had->second == count) continue;
    throw ChangeRefused("label " + std::to_string(label) + " would have " + std::to_string(count) +
                        " embeddings, not whole enrolments of " + std::to_string(kEnrolSamples) + "; nothing changed");
  }
}

}  // namespace

int peopleLimit() {
  if (tPeopleLimit > 0) return tPeopleLimit;
  const char* text = std::getenv("ZVE_FACE_MAX_PEOPLE");
  if (text == nullptr || *text == '\0') return kDefaultPeopleLimit;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || value < 1 || value > kMaxPeopleLimit) {
    throw HostError(std::string("ZVE_FACE_MAX_PEOPLE='") + text + "' is not a whole number from 1 to " +
                    std::to_string(kMaxPeopleLimit));
  }
  return static_cast<int>(value);
}

void setPeopleLimit(int people) {
  if (people < 0 || people > kMaxPeopleLimit) {
    throw HostError("the people limit is a whole number from 1 to " + std::to_string(kMaxPeopleLimit));
  }
  tPeopleLimit = people;
}

void replaceFile(const std::string& path, const std::string& content) {
  std::string why;
  if (!zve::ReplaceFile(path, content, &why)) throw HostError(why);
}

void commitReplacement(const std::string& temporary, const std::string& path) {
  std::string why;
  if (!zve::CommitReplacement(temporary, path, &why)) throw HostError(why);
}

void setFolderReporter(std::function<void(const std::string&)> reporter) { zvehost::reporter() = std::move(reporter); }

std::function<void(const std::string&)> folderReporter() { return reporter(); }

namespace {

bool isFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the folder holds nothing but the lock file.
bool holdsOnlyTheLock(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return false;
  bool only = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != ".lock") only = false;
  }
  ::closedir(dir);
  return only;
}

}  // namespace

EnrolmentLock::EnrolmentLock(Use use) {
  const std::string path = inData(".lock");
  const std::string embeddingDir = "./" ZVE_EMBEDDING_FOLDER;
  bool writable = true;
  // A holder may remove the folder it made, lock file and all, while another
  // process waits on that lock file: the waiter then locks the file there
  // now instead (a few rounds at most; each needs another holder to finish).
  for (int round = 0;; ++round) {
    if (use == Use::kChange) {
      const bool hadEmbeddingDir = isFolder(embeddingDir.c_str()), hadDataDir = isFolder(kDataDir);
      ensureDataDir();
      madeEmbeddingDir_ = madeEmbeddingDir_ || !hadEmbeddingDir;
      madeDataDir_ = madeDataDir_ || !hadDataDir;
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) throw HostError(path + ": cannot open the enrolment lock: " + std::strerror(errno));
    } else if (use == Use::kRead) {
      if (!isFolder(kDataDir)) return;  // nothing to read, nothing to recover
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        writable = false;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      }
    } else {
      // Nothing created, not even the lock file: without one nobody holds it.
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0) return;
    }
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      if (use != Use::kChange) break;
      throw HostError(path + ": cannot take the enrolment lock: " + std::strerror(e));
    }
    struct stat held {
    }, now{};
    if (fd_ >= 0 && round < 8 && ::fstat(fd_, &held) == 0 &&
        (::stat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    break;
  }
  if (use == Use::kInspect) return;
  try {
    recovered_ = recover(writable && ::access(kDataDir, W_OK) == 0);
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    throw;
  }
  for (const std::string& note : recovered_) {
    if (reporter()) reporter()(note);
  }
}

EnrolmentLock::~EnrolmentLock() {
  if (fd_ < 0) return;
  // A data folder this lock made and nothing was kept in (a first
  // enrolment that failed) goes again, so that a failure leaves no
  // half-made working folder; removed while still locked.
  if (madeDataDir_ && holdsOnlyTheLock(kDataDir)) {
    ::unlink(inData(".lock").c_str());
    ::rmdir(kDataDir);
    if (madeEmbeddingDir_) ::rmdir("./" ZVE_EMBEDDING_FOLDER);
  }
  ::close(fd_);  // closing releases the lock
}

FolderChange::FolderChange(const EnrolmentLock& lock, std::string what, const std::vector<std::string>& also)
    : what_(std::move(what)) {
  (void)lock;  // held by the caller for the whole change
  std::vector<std::string> files(std::begin(kChangedFiles), std::end(kChangedFiles));
  for (const std::string& file : also) {
    if (!isAlsoChangedFile(file)) throw HostError(file + " is not a file a change of the folder keeps");
    files.push_back(file);
  }
  std::ostringstream record;
  record << kRecordHeader << "\nwhat " << what_ << "\n";
  try {
    for (const std::string& file : files) {
      Kept k;
      k.file = file;
      struct stat st {};
      if (::lstat(inData(file).c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw HostError(inData(file) + " is not a regular file");
        k.existed = true;
        k.size = static_cast<long long>(st.st_size);
        kept_.push_back(k);  // before keep(): a failed keep is cleaned up below
        keep(file);
        record << "keep " << file << " " << k.size << "\n";
      } else {
        kept_.push_back(k);
        record << "none " << file << "\n";
      }
    }
    // The kept links reach the disk before the record that refers to them.
    zve::SyncFolderOf(recordPath());
    replaceFile(recordPath(), record.str());
  } catch (...) {
    for (const Kept& k : kept_) ::unlink(keptPath(k.file).c_str());
    kept_.clear();
    committed_ = true;  // nothing was changed: nothing to roll back
    throw;
  }
  for (const Kept& k : kept_) {
    if (k.file == "face_features.txt") tFeaturesBefore = {true, k.existed, k.size};
  }
}

void FolderChange::commit() {
  if (::unlink(recordPath().c_str()) != 0) throw HostError(errorText("cannot finish the change", recordPath()));
  zve::SyncFolderOf(recordPath());
  committed_ = true;
  tFeaturesBefore = {};
  for (const Kept& k : kept_) ::unlink(keptPath(k.file).c_str());
}

FolderChange::~FolderChange() {
  if (committed_) return;
  tFeaturesBefore = {};
  std::vector<Record::Entry> entries;
  for (const Kept& k : kept_) entries.push_back({k.file, k.existed, k.size});
  try {
    rollBack(entries);
  } catch (const std::exception& e) {
    // Left for the next lock to finish: the record is still there.
    if (reporter()) reporter()(std::string("could not roll back the ") + what_ + " yet: " + e.what());
  }
}

void retrainModel() {
  int classCount = 0;
  std::vector<faceVec_t> records = readEmbVecs(kFeatureFile, classCount);
  refuseWorseFeatures(records);
  if (records.empty()) {
    if (::unlink(kSvmModel) != 0 && errno != ENOENT) throw HostError(errorText("cannot remove", kSvmModel));
    zve::SyncFolderOf(kSvmModel);
    return;
  }
  // A fresh classifier, as enrolment trains one; saveModel writes beside the
  // model and renames it into place.
  SVM_FACE_LIBSVM classifier;
  classifier.train(records);
  classifier.saveModel(kSvmModel);
}

}  // namespace zvehost
