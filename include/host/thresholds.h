// The open-set decision's thresholds and the file a user keeps calibrated
// ones in for a working folder (zve-face evaluate --save).
#ifndef ZVE_FACE_HOST_THRESHOLDS_H
#define ZVE_FACE_HOST_THRESHOLDS_H

#include <string>

#include "host/embedder.h"

namespace zvehost {

// A face is named as the classifier's label only when
//   probability >= probability threshold (the classifier's),
//   similarity  >= similarity threshold (cosine similarity of the probe to
//                  the label's nearest enrolled embedding), and
//   similarity - rival >= margin (rival: the probe's best similarity to any
//                  other enrolled person; no rival when one person is enrolled).
// The classifier's probability alone says little about strangers: with few
// people enrolled a stranger's probability gathers on the nearest person
// (always 1 with one person). The similarity decides; the margin turns
// faces between two similar people into "unknown" rather than a coin toss.
// The defaults were chosen with zve-face evaluate on the project's
// evaluation set with aligned crops (docs/recognition.md).
struct DecisionThresholds {
  double probability = 0.0;
  double similarity = 0.55;
  double margin = 0.05;
};

// Thresholds a user calibrated for a working folder (zve-face evaluate
// --save): "probability P", "similarity S", "margin M" and "crop square" or
// "crop aligned" lines (each optional); '#' starts a comment.
extern const char* const kThresholdsFile;  // "./ruvo/omz_data/thresholds.txt"
// Reads a thresholds file over the defaults; *crop is set when the file names
// the crop the thresholds were measured with. Throws HostError naming the file
// and line for anything else, or a value out of range.
DecisionThresholds readThresholds(const std::string& path, CropMode* crop = nullptr);
// Written beside and renamed into place; throws HostError on failure.
void writeThresholds(const std::string& path, const DecisionThresholds& t, CropMode crop);
// kThresholdsFile when the working folder has one, else the defaults.
DecisionThresholds workingThresholds(CropMode* crop = nullptr);

// The crop a host embeds with: aligned or square when the user asked for one
// (--align, --square), else the one the working folder's thresholds were
// measured with, else aligned (the default, measured in docs/recognition.md).
// Enrolment and identification in one folder must use the same.
CropMode chosenCrop(bool aligned, bool square);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_THRESHOLDS_H
