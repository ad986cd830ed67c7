// The working folder's enrolment files changed all-or-nothing.
//
// Enrolment, removal, rename (and an import of a whole gallery) each change
// some of the four files of ./ruvo/omz_data/: the feature file, the label
// log, the model (the library writes those three) and the host's names file.
// A crash between two of those writes used to leave a person without a name
// or a model, or half removed. Now every change runs as a FolderChange:
//
//   1. under the EnrolmentLock, before anything is written, the state of the
//      four files is kept (each file's size and a hard link to it, or a copy
//      where the file system has no hard links), then an intent record
//      (./ruvo/omz_data/.change) is written and synced;
//   2. the files are changed, only by appending or by replacing them whole
//      (replaceFile, or the library's rename of a new model): a file
//      rewritten in place would change its kept link too;
//   3. commit() removes the intent record: from then on the change stands.
//
// Whoever takes the EnrolmentLock next (any zve-face command, the server, a
// listing) first finds an intent record left by a process that died and
// rolls its change back: each kept link is renamed back over its file and
// each file cut back to its kept size, so the folder is exactly as it was
// before the change began. A change that throws is rolled back at once. The
// lock then also removes temporary files left beside the four files and cuts
// an unfinished last line off the feature file, so an append or a rewrite
// never builds on a half line.
#ifndef ZVE_FACE_HOST_FOLDER_H
#define ZVE_FACE_HOST_FOLDER_H

#include <functional>
#include <string>
#include <vector>

#include "host/files.h"

namespace zvehost {

// The library enrols a person from exactly this many embeddings; a label's
// embeddings are whole enrolments of this many.
constexpr int kEnrolSamples = 20;

// The largest label the API and the CLI accept (nine digits); automatic
// labels never go beyond it.
constexpr int kMaxLabel = 999999999;

// The people a folder takes unless told otherwise. Training the classifier
// on every enrolment grows faster than the square of the people enrolled:
// 1.3 s for 100 people on one x86-64 core, 4.7 s for 200 and 10.3 s for 300
// (docs/folder.md), several times that on a small board.
constexpr int kDefaultPeopleLimit = 100;
// The range the limit may be set in.
constexpr int kMaxPeopleLimit = 10000;
// The enrolments of kEnrolSamples one person may have: training time grows
// with the embeddings per person too (100 people of 5 enrolments each take
// 6.8 s against 1.3 s for one each).
constexpr int kMaxEnrolments = 10;

// The most people a change may leave in the folder: setPeopleLimit's value,
// else ZVE_FACE_MAX_PEOPLE from the environment, else kDefaultPeopleLimit.
// Throws HostError when ZVE_FACE_MAX_PEOPLE is not a whole number from 1 to
// kMaxPeopleLimit.
int peopleLimit();
// 1 to kMaxPeopleLimit (HostError otherwise), for the whole process; 0
// goes back to the environment's or the default.
void setPeopleLimit(int people);

// A change refused for what it would make of the folder (a person too
// many, a name or a label of someone else): nothing was changed.
class ChangeRefused : public HostError {
 public:
  using HostError::HostError;
};

// Writes content beside path, syncs it, renames it over path and syncs the
// folder: after a crash path holds either its old or its new content.
// Throws HostError naming the file; path is unchanged then.
void replaceFile(const std::string& path, const std::string& content);

// Syncs the finished file `temporary`, renames it over path and syncs the
// folder (the second half of replaceFile, for files another writer made,
// such as a video). Throws HostError naming the files; temporary is removed
// then and path left as it was.
void commitReplacement(const std::string& temporary, const std::string& path);

// Where the notes of a recovery go ("rolled back an unfinished enrolment of
// label 4 (Ann)", "removed the leftover ./ruvo/omz_data/names.txt.new", ...).
// The default writes "zve-face: <note>" on stderr. Not thread-safe: set it
// once at start.
void setFolderReporter(std::function<void(const std::string&)> reporter);
// The reporter set last.
std::function<void(const std::string&)> folderReporter();

// Held while the folder's files are read or changed, so that two processes
// (zve-face enrol and zve-face serve) never interleave their writes nor read
// a change half made: an exclusive advisory lock (flock) on
// ./ruvo/omz_data/.lock. The constructor blocks until the lock is had, then
// recovers the folder (see above) before returning.
//
// Use::kChange creates ./ruvo/omz_data/ when missing and throws HostError
// when the lock cannot be had; when it made the folder and the folder holds
// nothing but the lock when it is released (a first enrolment that failed),
// it removes the folder again, and ./ruvo/ when it made that too. Use::kRead
// is for readers in folders that may be read-only: without a data folder it
// holds nothing, and without write access it reads unlocked, throwing only
// when an unfinished change would need a rollback it cannot make.
// Use::kInspect changes nothing at all, for a dry run: it takes the lock
// when the lock file is there, creates nothing and recovers nothing.
class EnrolmentLock {
 public:
  enum class Use { kChange, kRead, kInspect };
  explicit EnrolmentLock(Use use = Use::kChange);
  ~EnrolmentLock();
  EnrolmentLock(const EnrolmentLock&) = delete;
  EnrolmentLock& operator=(const EnrolmentLock&) = delete;

  // What the recovery did when the lock was taken (empty for a sound folder).
  const std::vector<std::string>& recovered() const { return recovered_; }

 private:
  int fd_ = -1;
  std::vector<std::string> recovered_;
  bool madeDataDir_ = false, madeEmbeddingDir_ = false;
};

// One all-or-nothing change of the folder (see above). Construct it under an
// EnrolmentLock held for the whole change, before the first write; `what`
// names the change for the notes of a later rollback ("enrolment of label 4
// (Ann)"). Throws HostError when the state cannot be kept or the intent
// record written (nothing was changed then).
//
// Destroyed without commit() (an exception, an early return) it rolls the
// change back there and then. Not copyable; one at a time per folder (the
// lock sees to it across processes).
//
// `also` names further files the change rewrites, by path within
// ./ruvo/omz_data/; only "visitors/rejections.txt" (the rejections, which a
// gallery import changes with the people) is one. Each is kept and rolled
// back as the four are; its writers take the EnrolmentLock.
class FolderChange {
 public:
  FolderChange(const EnrolmentLock& lock, std::string what, const std::vector<std::string>& also = {});
  ~FolderChange();
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;

  // The change stands from here on. Throws HostError when the intent record
  // cannot be removed (the change is then rolled back by the destructor, or
  // by the next lock if the process dies).
  void commit();

 private:
  struct Kept {
    std::string file;  // one of the four file names (or of `also`), within the data folder
    bool existed = false;
    long long size = 0;  // its size when the change began
  };
  std::string what_;
  std::vector<Kept> kept_;
  bool committed_ = false;
};

// Trains a fresh classifier (the library's, as enrolment does) on every
// record of the feature file and saves it over kSvmModel, or removes
// kSvmModel when the file holds no record. Run under a FolderChange.
//
// Before training it refuses (ChangeRefused, nothing trained) a feature file
// that the change has made worse than the folder before it: more people
// than peopleLimit() (unless no more than before), a label whose embeddings
// are not whole enrolments of 20 (unless its count is the one it had), or
// one of more than kMaxEnrolments enrolments (unless no more than before). So an import, a removal or a repair can never leave what enrolment
// would refuse, while a folder that already holds more people than the
// limit can still lose some. Throws HostError when the model cannot be
// removed; the library ends the process when it cannot save one.
void retrainModel();

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FOLDER_H
