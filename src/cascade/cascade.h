// The detection cascade driver: the three stages in turn on one frame, with
// an optional trace of each stage.
#ifndef ZVE_FACE_CASCADE_CASCADE_H
#define ZVE_FACE_CASCADE_CASCADE_H

#include <cstddef>
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>

#include "cascade/stages.h"
#include "mtcnn_zve.h"

namespace zve {

// One stage as it ran: wall time and candidate counts.
struct StageTrace {
  double milliseconds = 0.0;
  size_t candidates_in = 0;  // proposal stage: boxes the maps gave
  size_t candidates_out = 0;
};

// The stages of one run. The driver reads the clock only when a trace is
// asked for.
struct CascadeTrace {
  StageTrace proposal;
  StageTrace refinement;
  StageTrace output;
};

// Runs the cascade on a 640 x 480 frame in blue-green-red order (converted
// to red-green-blue first) with the detection interpreter list. Returns
// every face found, in descending score; the lines the stages report go to
// `messages`. When `trace` is not null it receives each stage's time and
// counts; when `shown` is not null, the square the output network was
// shown for each face (OutputStage).
std::vector<FACE_BOUNDINGBOX> DetectFaces(const cv::Mat& bgr, InterpreterList* interpreters, std::ostream& messages,
                                          CascadeTrace* trace = nullptr,
                                          std::vector<FACE_BOUNDINGBOX>* shown = nullptr);

// The same on a frame already in red-green-blue order (DetectFaces converts
// and calls it; the conversion is in no stage's time).
std::vector<FACE_BOUNDINGBOX> DetectFacesInRgb(const cv::Mat& rgb, InterpreterList* interpreters,
                                               std::ostream& messages, CascadeTrace* trace = nullptr,
                                               std::vector<FACE_BOUNDINGBOX>* shown = nullptr);

// Writes the first `kMaxFaces` faces into `boxes` (corners truncated
// toward zero, saturated at the int range, NaN as 0) and, when `landmarks`
// is not null, their landmark values times 100000 the same way. *count,
// when `count` is not null, receives the rows written (0 for null `boxes`).
void WriteFaceRows(const std::vector<FACE_BOUNDINGBOX>& faces, int* count, int (*boxes)[4], int (*landmarks)[10]);

}  // namespace zve

#endif  // ZVE_FACE_CASCADE_CASCADE_H
