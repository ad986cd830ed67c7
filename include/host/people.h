// The enrolled people of a working folder: the host's names file beside the
// library's feature file, and enrolment of one person from 20 embeddings.
#ifndef ZVE_FACE_HOST_PEOPLE_H
#define ZVE_FACE_HOST_PEOPLE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/embedder.h"
#include "host/files.h"
#include "host/folder.h"

namespace zvehost {

using Names = std::vector<std::pair<int, std::string>>;

// label -> name, one "label name" line each in kNamesFile.
Names readNames();
// Written beside, synced and renamed into place. Every entry that is new or
// not as the names file had it must pass nameProblem and must not be the
// name of another label (sameName); a clash two labels already had is
// left as it was. Throws ChangeRefused otherwise (the file is unchanged):
// so no change, an import included, stores a name enrolment refuses.
void writeNames(const Names& names);
// The name of label, or "label N" when it has none.
std::string nameOf(const Names& names, int label);

// The name without spaces at either end.
std::string trimmedName(const std::string& name);

// The most bytes a name may have.
constexpr size_t kMaxNameBytes = 200;

// A name a person can be enrolled under, or renamed to. Returns the reason
// it is not, or "" when it is. Refused:
//   - an empty name, one of more than kMaxNameBytes bytes, and text that is
//     not valid UTF-8;
//   - control characters (C0, DEL, C1), line and paragraph separators;
//   - bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
//     U+2066 to U+2069), which would let a name rewrite how the names
//     around it are shown;
//   - every White_Space character but the plain space (U+0020), and a plain
//     space at either end;
//   - characters that are not shown (Unicode's Default_Ignorable_Code_Point:
//     soft hyphen, zero-width space and joiners, word joiner, byte order
//     mark, variation selectors, tag characters, ...) or that look blank
//     (the Hangul fillers U+115F, U+1160, U+3164, U+FFA0, the braille blank
//     U+2800), and noncharacters:
// such names look empty, or like another person's name.
std::string nameProblem(const std::string& name);

// The form two names are compared in: canonically composed (NFC) after
// full case folding, runs of spaces as one. "Zoë" and "ZOE\u0308" (a
// combining diaeresis), "Straße" and "STRASSE" compare the same.
std::string nameKey(const std::string& name);

// The label other than `label` that names holds under the same name
// (nameKey), or -1.
int labelNamed(const Names& names, const std::string& name, int label);

// One picture's face chosen for enrolment.
struct EnrolmentFace {
  cv::Mat picture;
  Face face;
};

// The 20 embeddings of one person: each face once, then (when fewer than 20
// faces are given) mirrored, shifted and scaled copies of them. The count of
// copies is returned in augmented. plain, when given, holds the faces' own
// embeddings (one per face, made already), which are used as they are.
std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<EnrolmentFace>& faces, CropMode mode,
                                           int& augmented, const std::vector<Embedding>* plain = nullptr);

// What enrolPerson did.
struct EnrolmentResult {
  int label = 0;                 // the label enrolled (chosen under the lock when none was given)
  std::string name;              // the name as stored
  bool addedToExisting = false;  // the label was enrolled already, under this name
  int people = 0;                // people in the names file afterwards
};

// Enrolment under a label that belongs to another name, or of a name that
// belongs to another label.
class LabelConflict : public ChangeRefused {
 public:
  using ChangeRefused::ChangeRefused;
};

// The checks before the work of an enrolment, which enrolPerson makes again
// under the lock: throws LabelConflict when label is enrolled under another
// name than name, or name is another label's (labelNamed), and
// ChangeRefused when label is new and the folder holds peopleLimit() people,
// when it holds kMaxEnrolments enrolments of label already, or when label is
// above kMaxLabel.
void refuseLabelOfAnotherName(int label, const std::string& name);

// Enrols a person from exactly kEnrolSamples embeddings, as one FolderChange
// under EnrolmentLock: svm_zve_train (feature file, model, label log), then
// the names file. With a label (0 to kMaxLabel) the samples are added to that
// label; without one, a new label is chosen under the lock (unusedLabel), so
// a caller that gave none never meets a label conflict, whoever else enrols
// at the same time. Throws LabelConflict when the given label belongs to
// another name or the name to another label, ChangeRefused when a new
// person would be one more than peopleLimit(), HostError when the name is
// not allowed (nameProblem), the label is out of range or the library
// fails; the folder is unchanged then.
EnrolmentResult enrolPerson(std::optional<int> label, const std::string& name, const std::vector<Embedding>& samples);

// Whether the library's own lines on standard output during training (its
// "train saveModel") reach the host's standard output (the default) or go to
// /dev/null: fd 1 is pointed there for the length of the call only, so a
// host that hides them should not write to stdout from other threads then.
void showLibraryOutput(bool shown);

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

// The label a new person gets: one above the largest in use (0 for an empty
// folder), or, when that would pass kMaxLabel, the smallest label not in
// use. Throws HostError when every label is taken.
int unusedLabel(const std::vector<Person>& people);

// What removePerson did.
struct RemovalResult {
  int embeddings = 0;  // the person's lines taken out of the feature file
  int people = 0;      // people left
};

// Removes a person as one FolderChange under EnrolmentLock: the feature file is rewritten
// without the label's lines (written beside, synced and renamed; the other
// lines are kept byte for byte), the model is retrained from the rest with
// the library's classifier and saved over kSvmModel, then the names entry
// goes. The last person removed leaves an empty feature file, no model and
// an empty names file: the state of a folder where nobody was enrolled.
// The label log keeps its history. Throws NotEnrolled for an unknown label,
// HostError when a file cannot be written (the folder is unchanged then).
RemovalResult removePerson(int label);

// Gives an enrolled label (any label the folder holds, also one above
// kMaxLabel) another name, as one FolderChange under EnrolmentLock. Throws
// HostError for a name nameProblem refuses, LabelConflict for the name of
// another label (labelNamed) and NotEnrolled for an unknown label.
void renamePerson(int label, const std::string& name);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_PEOPLE_H
