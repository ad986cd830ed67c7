// The enrolled people of a working folder: the host's names file beside the
// library's feature file, and enrolment of one person from 20 embeddings.
#ifndef ZVE_FACE_HOST_PEOPLE_H
#define ZVE_FACE_HOST_PEOPLE_H

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/embedder.h"

namespace zvehost {

// The library enrols a person from exactly this many embeddings.
constexpr int kEnrolSamples = 20;

using Names = std::vector<std::pair<int, std::string>>;

// label -> name, one "label name" line each in kNamesFile.
Names readNames();
// Written beside and renamed into place.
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

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_PEOPLE_H
