// The enrolled people of a working folder: the host's names file beside the
// library's feature file, and enrolment of one person from 20 embeddings.
#ifndef ZVE_FACE_HOST_PEOPLE_H
#define ZVE_FACE_HOST_PEOPLE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/embedder.h"
#include "host/files.h"

namespace zvehost {

// The library enrols a person from exactly this many embeddings.
constexpr int kEnrolSamples = 20;

using Names = std::vector<std::pair<int, std::string>>;

// label -> name, one "label name" line each in kNamesFile.
Names readNames();
// Written beside, synced and renamed into place.
void writeNames(const Names& names);
// The name of label, or "label N" when it has none.
std::string nameOf(const Names& names, int label);

// A name a person can be enrolled under: one line of text, not empty, not
// starting with a space. Returns the reason it is not, or "" when it is.
std::string nameProblem(const std::string& name);

// Held while the feature file, the model and the names file change, so two
// processes enrolling into one folder (zve-face enrol and zve-face serve)
// cannot interleave their lines: an advisory lock (flock) on
// ./ruvo/omz_data/.lock. The constructor blocks until the lock is had.
class EnrolmentLock {
 public:
  EnrolmentLock();
  ~EnrolmentLock();
  EnrolmentLock(const EnrolmentLock&) = delete;
  EnrolmentLock& operator=(const EnrolmentLock&) = delete;

 private:
  int fd_ = -1;
};

// One picture's face chosen for enrolment.
struct EnrolmentFace {
  cv::Mat picture;
  Face face;
};

// The 20 embeddings of one person: each face once, then (when fewer than 20
// faces are given) mirrored, shifted and scaled copies of them. The count of
// copies is returned in augmented.
std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<EnrolmentFace>& faces,
                                           CropMode mode, int& augmented);
// The same embeddings, for pictures too large to hold together: picture(i)
// gives face i's picture, asked for once per face in order and released
// before the next is asked for.
std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<Face>& faces,
                                           const std::function<cv::Mat(size_t)>& picture, CropMode mode,
                                           int& augmented);

// What enrolPerson did.
struct EnrolmentResult {
  bool addedToExisting = false;  // the label was enrolled already, under this name
  int people = 0;                // people in the names file afterwards
};

// Enrols (label, name) from exactly kEnrolSamples embeddings under
// EnrolmentLock: svm_zve_train, then the names file. Throws HostError when
// the label belongs to another name, the name is not allowed, or the library
// fails.
EnrolmentResult enrolPerson(int label, const std::string& name, const std::vector<Embedding>& samples);

// A label that is neither in the feature file nor in the names file.
class NotEnrolled : public HostError {
 public:
  using HostError::HostError;
};

// One enrolled person: the label, its name ("label N" without a names
// entry) and the number of its lines in the feature file.
struct Person {
  int label = 0;
  std::string name;
  int embeddings = 0;
};

// Everyone in the feature file or the names file, by label, read under
// EnrolmentLock (so never halfway through another process's enrolment).
std::vector<Person> listPeople();

// The smallest label above every label in the feature and names files (0
// for an empty folder).
int unusedLabel(const std::vector<Person>& people);

// What removePerson did.
struct RemovalResult {
  int embeddings = 0;  // the person's lines taken out of the feature file
  int people = 0;      // people left
};

// Removes a person under EnrolmentLock: the feature file is rewritten
// without the label's lines (written beside, synced and renamed; the other
// lines are kept byte for byte), the model is retrained from the rest with
// the library's classifier and saved over kSvmModel, then the names entry
// goes. The last person removed leaves an empty feature file, no model and
// an empty names file: the state of a folder where nobody was enrolled.
// Each step leaves the label in the names file until the end, so a removal
// that was interrupted can be run again. Throws NotEnrolled for an unknown
// label, HostError when a file cannot be written.
RemovalResult removePerson(int label);

// Gives an enrolled label another name (nameProblem must accept it), under
// EnrolmentLock. Throws NotEnrolled for an unknown label.
void renamePerson(int label, const std::string& name);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_PEOPLE_H
