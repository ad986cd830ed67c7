// The three stages of the detection cascade. Each takes the frame in
// red-green-blue order and the detection interpreter list (five proposal
// networks, then the refinement and output networks), and writes the lines
// it reports (a network that breaks its contract, a failed run) to
// `messages`.
#ifndef ZVE_FACE_CASCADE_STAGES_H
#define ZVE_FACE_CASCADE_STAGES_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>

#include "mtcnn_zve.h"
#include "tensorflow/lite/interpreter.h"

namespace zve {

using InterpreterList = std::vector<std::unique_ptr<tflite::Interpreter>>;

// Proposal stage: for each of the five scales, the frame resized to that
// network's input and run; map positions with face probability >= 0.6
// become boxes, suppressed per scale (0.5, union); the scales merged and
// suppressed again (0.7, union). A scale whose network breaks its contract
// is reported and skipped. `found`, when not null, receives the number of
// boxes the maps gave before any suppression.
std::vector<FACE_BOUNDINGBOX> ProposalStage(const cv::Mat& rgb, InterpreterList* interpreters, std::ostream& messages,
                                            size_t* found);

// Refinement stage: each proposal moved by its own offsets, squared and
// scored by the refinement network; those above 0.7 suppressed (0.7,
// union), then moved by their new offsets and squared.
std::vector<FACE_BOUNDINGBOX> RefinementStage(const cv::Mat& rgb, const std::vector<FACE_BOUNDINGBOX>& proposals,
                                              InterpreterList* interpreters, std::ostream& messages);

// Output stage: each refined box scored by the output network; those above
// 0.7 take its offsets and landmarks, are moved, and are suppressed with
// the smaller-area measure (0.7). The result is in descending score. When
// `shown` is not null it receives, for each face in order, the square the
// output network was shown (corners whole, before the move): the face's
// landmarks are fractions of it.
std::vector<FACE_BOUNDINGBOX> OutputStage(const cv::Mat& rgb, const std::vector<FACE_BOUNDINGBOX>& refined,
                                          InterpreterList* interpreters, std::ostream& messages,
                                          std::vector<FACE_BOUNDINGBOX>* shown = nullptr);

// Where a face followed in video is now, measured without the proposal
// stage: `square` (frame pixels, around where the face is expected) is
// scored by the output network exactly as the output stage scores a
// candidate, after, when `throughRefinement`, the refinement stage's own
// scoring, regression and squaring of it. True when it passes the output
// stage's threshold: `*face` is then the box moved by the output network's
// offsets, with its score and landmarks (fractions of `*shown`, the square
// the output network was shown, corners whole). `*runs`, when not null, is
// increased by the networks run (one or two). Nothing is suppressed: one
// face in, at most one out.
bool RefineTrackedFace(const cv::Mat& rgb, const FACE_BOUNDINGBOX& square, bool throughRefinement,
                       InterpreterList* interpreters, std::ostream& messages, FACE_BOUNDINGBOX* shown,
                       FACE_BOUNDINGBOX* face, int* runs);

}  // namespace zve

#endif  // ZVE_FACE_CASCADE_STAGES_H
