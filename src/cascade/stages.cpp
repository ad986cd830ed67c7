#include "cascade/stages.h"

#include <cmath>
#include <string>

#include "cascade/candidate.h"
#include "decoding/proposal_decoding.h"
#include "geometry/box_geometry.h"
#include "input/network_input.h"
#include "networks/contracts.h"
#include "networks/network_set.h"
#include "suppression/suppression.h"

namespace zve {

namespace {

constexpr float kProposalThreshold = 0.6f;
constexpr CandidateView kRefinementView{1, 0.7f, false};
constexpr CandidateView kOutputView{0, 0.7f, true};

// The interpreter at `index`, with the bounds test of the vector's at(): a
// short list throws std::out_of_range to the host.
tflite::Interpreter* NetworkAt(InterpreterList* interpreters, size_t index) {
  static InterpreterList none;
  InterpreterList& list = interpreters != nullptr ? *interpreters : none;
  return list.at(index).get();
}

// The network at `index` when it meets its contract; otherwise null, with
// the fault reported when `report` is set.
tflite::Interpreter* UsableNetwork(InterpreterList* interpreters, int index, bool report, std::ostream& messages) {
  tflite::Interpreter* net = NetworkAt(interpreters, static_cast<size_t>(index));
  const std::string err = DetectionContractError(net, index);
  if (err.empty()) return net;
  if (report) messages << "Detection network " << index << ": " << err << "\n";
  return nullptr;
}

// Pyramid scale s: 0.6 * 0.509^s, the power taken in double.
float PyramidScale(int s) {
  return static_cast<float>(std::pow(static_cast<double>(0.509f), s) * static_cast<double>(0.6f));
}

}  // namespace

std::vector<FACE_BOUNDINGBOX> ProposalStage(const cv::Mat& rgb, InterpreterList* interpreters, std::ostream& messages,
                                            size_t* found) {
  // One buffer of the largest map's size (scale 0) serves every scale.
  const size_t buffer = static_cast<size_t>(kProposalShapes[0].map_rows) * kProposalShapes[0].map_cols;
  std::vector<FACE_BOUNDINGBOX> merged;
  size_t raw = 0;
  for (int s = 0; s < kProposalNets; ++s) {
    tflite::Interpreter* net = UsableNetwork(interpreters, s, true, messages);
    if (net == nullptr) continue;
    RunOnImage(rgb, net, messages);
    const int h = kProposalShapes[s].map_rows;
    const int w = kProposalShapes[s].map_cols;
    std::vector<float> probability(buffer);
    FaceProbabilities(net->typed_output_tensor<float>(0), 2 * h * w, probability.data());
    const std::vector<FACE_BOUNDINGBOX> boxes =
        ProposalBoxes(output_info{h, w, probability.data()}, output_info{h, w, net->typed_output_tensor<float>(1)},
                      PyramidScale(s), kProposalThreshold);
    raw += boxes.size();
    if (boxes.empty()) continue;
    const std::vector<FACE_BOUNDINGBOX> kept = Suppress(boxes, 0.5f, OverlapMeasure::kUnion);
    merged.insert(merged.end(), kept.begin(), kept.end());
  }
  if (found != nullptr) *found = raw;
  return Suppress(merged, 0.7f, OverlapMeasure::kUnion);
}

std::vector<FACE_BOUNDINGBOX> RefinementStage(const cv::Mat& rgb, const std::vector<FACE_BOUNDINGBOX>& proposals,
                                              InterpreterList* interpreters, std::ostream& messages) {
  tflite::Interpreter* net = UsableNetwork(interpreters, kRefineNet, !proposals.empty(), messages);
  std::vector<FACE_BOUNDINGBOX> survivors;
  for (size_t i = 0; i < proposals.size() && net != nullptr; ++i) {
    FACE_BOUNDINGBOX b = Square(RegressProposal(proposals[i]));
    if (ScoreCandidate(rgb, kRefinementView, net, messages, &b)) survivors.push_back(b);
  }
  std::vector<FACE_BOUNDINGBOX> refined = Suppress(survivors, 0.7f, OverlapMeasure::kUnion);
  for (FACE_BOUNDINGBOX& b : refined) b = Square(Regress(b));
  return refined;
}

std::vector<FACE_BOUNDINGBOX> OutputStage(const cv::Mat& rgb, const std::vector<FACE_BOUNDINGBOX>& refined,
                                          InterpreterList* interpreters, std::ostream& messages,
                                          std::vector<FACE_BOUNDINGBOX>* shown) {
  tflite::Interpreter* net = UsableNetwork(interpreters, kOutputNet, !refined.empty(), messages);
  std::vector<FACE_BOUNDINGBOX> outputs, squares;
  for (size_t i = 0; i < refined.size() && net != nullptr; ++i) {
    FACE_BOUNDINGBOX b = refined[i];
    if (!ScoreCandidate(rgb, kOutputView, net, messages, &b)) continue;
    squares.push_back(b);
    outputs.push_back(Regress(b));
  }
  std::vector<FACE_BOUNDINGBOX> faces;
  if (shown != nullptr) shown->clear();
  for (int i : SuppressedOrder(outputs, 0.7f, OverlapMeasure::kMin)) {
    faces.push_back(outputs[static_cast<size_t>(i)]);
    if (shown != nullptr) shown->push_back(squares[static_cast<size_t>(i)]);
  }
  return faces;
}

bool RefineTrackedFace(const cv::Mat& rgb, const FACE_BOUNDINGBOX& square, bool throughRefinement,
                       InterpreterList* interpreters, std::ostream& messages, FACE_BOUNDINGBOX* shown,
                       FACE_BOUNDINGBOX* face, int* runs) {
  int ran = 0;
  FACE_BOUNDINGBOX b = square;
  bool kept = true;
  if (throughRefinement) {
    tflite::Interpreter* refine = UsableNetwork(interpreters, kRefineNet, true, messages);
    kept = refine != nullptr && (++ran, ScoreCandidate(rgb, kRefinementView, refine, messages, &b));
    if (kept) b = Square(Regress(b));
  }
  tflite::Interpreter* output = kept ? UsableNetwork(interpreters, kOutputNet, true, messages) : nullptr;
  kept = output != nullptr && (++ran, ScoreCandidate(rgb, kOutputView, output, messages, &b));
  if (runs != nullptr) *runs += ran;
  if (!kept) return false;
  *shown = b;
  *face = Regress(b);
  return true;
}

}  // namespace zve
