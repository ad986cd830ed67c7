#include "host/face_follower.h"

#include <algorithm>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "cascade/cascade.h"
#include "cascade/stages.h"
#include "mtcnn_zve.h"
#include "stage_sharing.h"

namespace zvehost {

namespace {

// A refined face whose box has less than this share of its area inside the
// picture has left it.
constexpr double kInsidePicture = 0.5;
// Two refined faces overlapping more than this are one face that two
// tracks reached (after two people crossed): a full pass sorts them out.
constexpr double kOneFace = 0.5;

}  // namespace

FaceFollower::FaceFollower(Detector& detector, Embedder& embedder, const Recogniser& recogniser, FollowOptions options)
    : detector_(detector), embedder_(embedder), recogniser_(recogniser), options_(options), tracker_(options.tracker) {
  options_.detectEvery = std::max(1, options_.detectEvery);
  options_.maxRefined = std::max(0, options_.maxRefined);
}

bool FaceFollower::sceneChanged(const cv::Mat& frame) {
  cv::Mat small, grey;
  cv::resize(frame, small, cv::Size(16, 12), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  const bool changed =
      !thumbnail_.empty() &&
      cv::norm(grey, thumbnail_, cv::NORM_L1) / static_cast<double>(grey.total()) > options_.sceneChange;
  thumbnail_ = grey;
  return changed;
}

bool FaceFollower::refineTracks(const Letterbox& fitted, long frame, std::vector<FollowedFace>& out) {
  // Those waiting longest first, so that above the cap every track gets its
  // turn.
  std::vector<const Track*> waiting;
  for (const Track& t : tracker_.tracks()) waiting.push_back(&t);
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const Track* a, const Track* b) { return a->lastSeen < b->lastSeen; });
  if (waiting.size() > static_cast<size_t>(options_.maxRefined)) waiting.resize(options_.maxRefined);
  if (waiting.empty()) return true;

  cv::cvtColor(fitted.frame, rgb_, cv::COLOR_BGR2RGB);
  const cv::Rect2d inPicture(0, 0, pictureSize_.width, pictureSize_.height);
  std::vector<std::pair<int, cv::Rect2d>> found;
  for (const Track* t : waiting) {
    // The square on the expected box's centre, in frame pixels.
    const cv::Rect2d expected = Tracker::expectedBox(*t, frame);
    const cv::Point2d tl = fitted.toFrame(expected.tl()), br = fitted.toFrame(expected.br());
    const double side = std::max(br.x - tl.x, br.y - tl.y) * (1.0 + options_.refineMargin);
    const cv::Point2d c = (tl + br) * 0.5;
    FACE_BOUNDINGBOX square{};
    square.xmin = static_cast<float>(c.x - side / 2);
    square.ymin = static_cast<float>(c.y - side / 2);
    square.xmax = static_cast<float>(c.x + side / 2);
    square.ymax = static_cast<float>(c.y + side / 2);

    FACE_BOUNDINGBOX shown{}, refined{};
    int ran = 0;
    const bool kept = zve::RefineTrackedFace(rgb_, square, options_.refineThroughRefinement, &all_interpreters,
                                             std::cout, &shown, &refined, &ran);
    const int throughR = options_.refineThroughRefinement && ran > 0 ? 1 : 0;
    last_.runs.refinement += throughR;
    last_.runs.output += ran - throughR;
    ++last_.refined;
    if (!kept) return false;  // below the output stage's threshold

    // The face as the detector takes the cascade's (its float box), with
    // the landmarks of the square the output network saw.
    Landmarks points;
    FollowedFace f{Face{}, t->id, false, ""};
    if (!landmarksOfSquare(shown, refined.landmark, points) || !cascadeFace(fitted, refined, points, f.face))
      return false;
    if ((f.face.box & inPicture).area() < kInsidePicture * f.face.box.area()) return false;  // it left
    for (const auto& [id, box] : found)
      if (overlap(box, f.face.box) > kOneFace) return false;
    found.emplace_back(t->id, f.face.box);
    out.push_back(f);
  }
  tracker_.follow(frame, found);
  return true;
}

std::vector<FollowedFace> FaceFollower::process(const cv::Mat& picture, const Letterbox& fitted) {
  const long frame = frame_++;
  last_ = FrameWork{};
  std::vector<FollowedFace> out;
  if (frame > 0 && picture.size() != pictureSize_) {
    // Boxes of the old size mean nothing in the new one.
    tracker_.finish();
    lastFull_ = -1;
  }
  pictureSize_ = picture.size();
  const bool changed = sceneChanged(fitted.frame);
  const bool missing =
      std::any_of(tracker_.tracks().begin(), tracker_.tracks().end(), [](const Track& t) { return t.missed > 0; });
  bool full =
      options_.detectEvery <= 1 || lastFull_ < 0 || frame - lastFull_ >= options_.detectEvery || changed || missing;
  if (!full && !refineTracks(fitted, frame, out)) {
    // A track was lost: the whole cascade decides on this very frame.
    full = true;
    out.clear();
  }
  if (full) {
    for (const Face& f : detector_.detect(fitted, &last_.runs)) out.push_back({f, 0, false, ""});
    std::vector<cv::Rect2d> boxes;
    boxes.reserve(out.size());
    for (const FollowedFace& f : out) boxes.push_back(f.face.box);
    const std::vector<int> ids = tracker_.update(frame, boxes);
    for (size_t i = 0; i < out.size(); ++i) out[i].track = ids[i];
    lastFull_ = frame;
    last_.fullPass = true;
    ++fullPasses_;
  }
  runs_ += last_.runs;

  for (FollowedFace& f : out) {
    if (!options_.identify) break;
    if (!options_.identifyEveryFace && !tracker_.wantsIdentity(f.track)) continue;
    const FaceQuality quality = measureFace(picture, f.face);
    f.quality = qualityProblem(quality, options_.quality);
    if (!f.quality.empty()) continue;
    // Nobody enrolled: every face is a stranger, no embedding needed.
    const Identity id = recogniser_.ready() ? identifyFace(recogniser_, embedder_, picture, f.face, options_.mode,
                                                           quality, options_.quality)
                                            : Identity{};
    tracker_.addIdentity(f.track, id);
    f.identifiedNow = true;
    ++identifications_;
  }
  return out;
}

}  // namespace zvehost
