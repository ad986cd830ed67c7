// The face feature file: one labelled feature vector per text line
// ("<name> <label> <128 values>"), read back whole, appended to by
// enrolment.
#ifndef ZVE_FACE_STORE_FEATURE_FILE_H
#define ZVE_FACE_STORE_FEATURE_FILE_H

#include <string>
#include <vector>

#include "lightened_zve.h"

namespace zve {

// Every line of the file at `path` as a record, parsed from its end
// backwards (128 values with strtod, then the label with strtol, the rest
// before the label's space is the name); a line with too few fields gives
// empty tokens (0) for what is missing. classCount = 1 + the largest label
// (labels <= 0 count as 0); an unreadable file gives no record and 1.
std::vector<faceVec_t> ReadFeatureFile(const std::string& path, int& classCount);

// Appends `text` to the file at `path` (created if missing) in one write
// where the system allows it, after cutting off a partial last line that an
// interrupted write left, and syncs it to disk. False when the file cannot
// be opened or written.
bool AppendLines(const char* path, const std::string& text);

}  // namespace zve

#endif  // ZVE_FACE_STORE_FEATURE_FILE_H
