// zve-face check: whether a working folder's enrolment files agree, and the
// repairs that can be made without guessing.
#ifndef ZVE_FACE_HOST_FOLDER_CHECK_H
#define ZVE_FACE_HOST_FOLDER_CHECK_H

#include <string>
#include <vector>

namespace zvehost {

struct FolderReport {
  std::vector<std::string> recovered;  // what the lock's recovery did (always done)
  std::vector<std::string> repaired;   // what was put right (or, without repair, would be)
  std::vector<std::string> problems;   // what is wrong and needs a person to decide
  std::vector<std::string> notes;      // what is worth knowing but wrong in nothing
  bool sound() const { return recovered.empty() && repaired.empty() && problems.empty(); }
};

// Checks ./ruvo/omz_data/ under EnrolmentLock (which first rolls back an
// unfinished change and removes leftovers: reported as recovered):
//   - the four files are regular files (a problem otherwise, and nothing
//     else is checked: no change writes through a link);
//   - every line of the feature file parses: a name, a label from 0 to
//     INT_MAX and 128 finite values; a line that does not is dropped (labels
//     above kMaxLabel are kept, with a note);
//   - each label has its embeddings in whole enrolments of kEnrolSamples
//     (a problem otherwise: remove the person and enrol again);
//   - each label has a name (a problem otherwise: name or remove it), and
//     each line of the names file parses, names a label once, is an allowed
//     name (nameProblem, once trimmed), and names a label that has
//     embeddings; lines that do not are dropped (a name without embeddings
//     is a person half removed), and two labels of the same name (nameKey)
//     are a problem;
//   - the model covers exactly the labels of the feature file; one that does
//     not (missing, unreadable, stale) is trained again, and a model with no
//     feature file behind it removed.
// With repair, the repairs are made as one FolderChange. Without, nothing in
// the folder changes, the lock's recovery included: the folder is copied
// into a temporary folder (the model only as far as its label lines) and the
// check is made there, so that `recovered` and `repaired` list what a real
// run would do; the working directory is changed for the time of the call.
// More people than peopleLimit() is a note. The label log is left as the
// library writes it. Throws HostError when the folder cannot be read or a
// repair cannot be written.
FolderReport checkFolder(bool repair = true);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FOLDER_CHECK_H
