#include "host/face_follower.h"

namespace zvehost {

FaceFollower::FaceFollower(Detector& detector, Embedder& embedder, const Recogniser& recogniser,
                           FollowOptions options)
    : detector_(detector),
      embedder_(embedder),
      recogniser_(recogniser),
      options_(options),
      tracker_(options.tracker) {}

std::vector<FollowedFace> FaceFollower::process(const cv::Mat& picture, const Letterbox& fitted) {
  const long frame = frame_++;
  std::vector<FollowedFace> out;
  for (const Face& f : detector_.detect(fitted)) out.push_back({f, 0, false, ""});
  std::vector<cv::Rect2d> boxes;
  boxes.reserve(out.size());
  for (const FollowedFace& f : out) boxes.push_back(f.face.box);
  const std::vector<int> ids = tracker_.update(frame, boxes);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].track = ids[i];
    if (!options_.identifyEveryFace && !tracker_.wantsIdentity(ids[i])) continue;
    const FaceQuality quality = measureFace(picture, out[i].face);
    out[i].quality = qualityProblem(quality, options_.quality);
    if (!out[i].quality.empty()) continue;
    // Nobody enrolled: every face is a stranger, no embedding needed.
    const Identity id = recogniser_.ready() ? identifyFace(recogniser_, embedder_, picture, out[i].face,
                                                           options_.mode, quality, options_.quality)
                                            : Identity{};
    tracker_.addIdentity(ids[i], id);
    out[i].identifiedNow = true;
    ++identifications_;
  }
  return out;
}

}  // namespace zvehost
