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
  bool sound() const { return recovered.empty() && repaired.empty() && problems.empty(); }
};

// Checks ./ruvo/omz_data/ under EnrolmentLock (which first rolls back an
// unfinished change and removes leftovers: reported as recovered):
//   - every line of the feature file parses: a name, a label from 0 to
//     kMaxLabel and 128 finite values; a line that does not is dropped;
//   - each label has its embeddings in whole enrolments of kEnrolSamples
//     (a problem otherwise: remove the person and enrol again);
//   - each label has a name (a problem otherwise: name or remove it), and
//     each line of the names file parses, names a label once, is an allowed
//     name, and names a label that has embeddings; lines that do not are
//     dropped (a name without embeddings is a person half removed);
//   - the model covers exactly the labels of the feature file; one that does
//     not (missing, unreadable, stale) is trained again, and a model with no
//     feature file behind it removed.
// With repair, the repairs are made as one FolderChange; without, nothing is
// written (the lock's own recovery aside) and `repaired` lists what would be
// done. The label log is left as the library writes it. Throws HostError
// when the folder cannot be read or a repair cannot be written.
FolderReport checkFolder(bool repair = true);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FOLDER_CHECK_H
