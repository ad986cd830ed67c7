// The step the refinement and output stages share: show one candidate to
// the stage's network and read its scores.
#ifndef ZVE_FACE_CASCADE_CANDIDATE_H
#define ZVE_FACE_CASCADE_CANDIDATE_H

#include <ostream>

#include <opencv2/core.hpp>

#include "mtcnn_zve.h"
#include "tensorflow/lite/interpreter.h"

namespace zve {

// How a stage shows its candidates and what it reads back.
struct CandidateView {
  // Columns and rows added to the canvas beyond the box's size: the
  // refinement canvas is one column and one row larger than the box, the
  // stage has always fed the network that shape.
  int extra;
  // A candidate is kept only with a face probability above this.
  float threshold;
  // Whether output 2 (ten landmark values) is read as well.
  bool landmarks;
};

// Truncates the corners of `b` toward zero (in place), cuts it out of the
// 640 x 480 `rgb` with zero fill on a canvas of its size plus `extra`
// columns and rows, resizes that to `net`'s input, packs and runs it. False,
// without a run, for a candidate that cannot be cropped (corners not finite
// or far outside the frame, no pixel in the frame, inverted).
bool ShowCandidate(const cv::Mat& rgb, int extra, tflite::Interpreter* net, std::ostream& messages,
                   FACE_BOUNDINGBOX* b);

// ShowCandidate with the stage's view (canvas of the box's size plus
// view.extra). When the face probability (two-class softmax of output 0) is
// above the view's threshold, `b` takes it as its score with the offsets of
// output 1 (and the landmarks of output 2) and true is returned. A
// candidate that cannot be cropped is skipped without a run.
bool ScoreCandidate(const cv::Mat& rgb, const CandidateView& view, tflite::Interpreter* net, std::ostream& messages,
                    FACE_BOUNDINGBOX* b);

}  // namespace zve

#endif  // ZVE_FACE_CASCADE_CANDIDATE_H
