#include "cascade/cascade.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "networks/network_set.h"

namespace zve {

namespace {

using Clock = std::chrono::steady_clock;

// Times one stage into `stage` when a trace is asked for; a no-op otherwise.
class StageTimer {
 public:
  explicit StageTimer(StageTrace* stage) : stage_(stage) {
    if (stage_ != nullptr) start_ = Clock::now();
  }
  void Stop(size_t in, size_t out) {
    if (stage_ == nullptr) return;
    stage_->milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    stage_->candidates_in = in;
    stage_->candidates_out = out;
  }

 private:
  StageTrace* stage_;
  Clock::time_point start_;
};

// Truncates toward zero to an int, saturating at the int range; NaN gives 0.
int SaturatingInt(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

std::vector<FACE_BOUNDINGBOX> DetectFaces(const cv::Mat& bgr, InterpreterList* interpreters, std::ostream& messages,
                                          CascadeTrace* trace, std::vector<FACE_BOUNDINGBOX>* shown) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return DetectFacesInRgb(rgb, interpreters, messages, trace, shown);
}

std::vector<FACE_BOUNDINGBOX> DetectFacesInRgb(const cv::Mat& rgb, InterpreterList* interpreters,
                                               std::ostream& messages, CascadeTrace* trace,
                                               std::vector<FACE_BOUNDINGBOX>* shown) {
  StageTimer proposal_timer(trace != nullptr ? &trace->proposal : nullptr);
  size_t found = 0;
  const std::vector<FACE_BOUNDINGBOX> proposals = ProposalStage(rgb, interpreters, messages, &found);
  proposal_timer.Stop(found, proposals.size());

  StageTimer refinement_timer(trace != nullptr ? &trace->refinement : nullptr);
  const std::vector<FACE_BOUNDINGBOX> refined = RefinementStage(rgb, proposals, interpreters, messages);
  refinement_timer.Stop(proposals.size(), refined.size());

  StageTimer output_timer(trace != nullptr ? &trace->output : nullptr);
  std::vector<FACE_BOUNDINGBOX> faces = OutputStage(rgb, refined, interpreters, messages, shown);
  output_timer.Stop(refined.size(), faces.size());
  return faces;
}

void WriteFaceRows(const std::vector<FACE_BOUNDINGBOX>& faces, int* count, int (*boxes)[4], int (*landmarks)[10]) {
  const int n = static_cast<int>(std::min(faces.size(), static_cast<size_t>(kMaxFaces)));
  const int written = boxes != nullptr ? n : 0;
  for (int i = 0; i < written; ++i) {
    const FACE_BOUNDINGBOX& b = faces[static_cast<size_t>(i)];
    boxes[i][0] = SaturatingInt(b.xmin);
    boxes[i][1] = SaturatingInt(b.ymin);
    boxes[i][2] = SaturatingInt(b.xmax);
    boxes[i][3] = SaturatingInt(b.ymax);
    if (landmarks != nullptr)
      for (int k = 0; k < 10; ++k) landmarks[i][k] = SaturatingInt(static_cast<double>(b.landmark[k]) * 100000.0);
  }
  if (count != nullptr) *count = written;
}

}  // namespace zve
