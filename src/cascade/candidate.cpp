#include "cascade/candidate.h"

#include <cmath>

#include "crop/zero_fill_crop.h"
#include "input/network_input.h"
#include "networks/network_set.h"

namespace zve {

namespace {

// A corner further than this from the origin cannot belong to a face of a
// 640 x 480 frame; such a candidate is skipped before its canvas (of the
// box's own size) is allocated.
constexpr float kMaxCorner = 4.0f * kFrameWidth;

bool CornersUsable(const FACE_BOUNDINGBOX& b) {
  for (float v : {b.xmin, b.ymin, b.xmax, b.ymax})
    if (!std::isfinite(v) || std::fabs(v) > kMaxCorner) return false;
  return true;
}

// Two-class softmax of the logits (not a face, a face), single precision,
// no max subtraction.
float FaceProbability(tflite::Interpreter* net) {
  const float* logits = net->typed_output_tensor<float>(0);
  const float e0 = std::exp(logits[0]);
  const float e1 = std::exp(logits[1]);
  return e1 / (e1 + e0);
}

}  // namespace

bool ShowCandidate(const cv::Mat& rgb, int extra, tflite::Interpreter* net, std::ostream& messages,
                   FACE_BOUNDINGBOX* b) {
  if (!CornersUsable(*b)) return false;
  b->xmin = std::trunc(b->xmin);
  b->ymin = std::trunc(b->ymin);
  b->xmax = std::trunc(b->xmax);
  b->ymax = std::trunc(b->ymax);
  cv::Mat canvas;
  if (!CropCandidate(rgb, *b, extra, &canvas)) return false;
  RunOnImage(canvas, net, messages);
  return true;
}

bool ScoreCandidate(const cv::Mat& rgb, const CandidateView& view, tflite::Interpreter* net, std::ostream& messages,
                    FACE_BOUNDINGBOX* b) {
  if (!ShowCandidate(rgb, view.extra, net, messages, b)) return false;
  const float p = FaceProbability(net);
  if (!(p > view.threshold)) return false;
  const float* offsets = net->typed_output_tensor<float>(1);
  b->score = p;
  b->dxmin = offsets[0];
  b->dymin = offsets[1];
  b->dxmax = offsets[2];
  b->dymax = offsets[3];
  if (view.landmarks) {
    const float* points = net->typed_output_tensor<float>(2);
    for (int k = 0; k < 10; ++k) b->landmark[k] = points[k];
  }
  return true;
}

}  // namespace zve
