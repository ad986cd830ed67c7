// zve-face evaluate --rejections: what "not this person" does to false
// accepts (docs/visitors.md).
#ifndef ZVE_FACE_EVALUATE_REJECTIONS_H
#define ZVE_FACE_EVALUATE_REJECTIONS_H

#include <vector>

#include "evaluate/report.h"
#include "evaluate/set_scan.h"
#include "host/thresholds.h"

namespace zvecli {

// Each enrolled person in turn is the stranger: everyone else is enrolled
// in a scratch folder, the person's probe faces are split into an earlier
// and a later half, the earlier half's false accepts are rejected ("not this
// person" said of each), and the later half is identified before and after.
// The other people's probes show what the rejections cost their true
// accepts. Printed for the thresholds t and for a similarity 0.1, 0.2 and 0.3
// below them, where false accepts are more common.
void printRejections(const std::vector<Person>& people, const std::vector<ProbeFace>& faces,
                     const zvehost::DecisionThresholds& t);

}  // namespace zvecli

#endif  // ZVE_FACE_EVALUATE_REJECTIONS_H
