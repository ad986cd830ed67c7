// Faces of a video followed and named frame after frame: detection on every
// frame, the tracker, and identifications only when a track wants one.
// Shared by every host that reads video (zve-face watch, the benchmark).
#ifndef ZVE_FACE_HOST_FACE_FOLLOWER_H
#define ZVE_FACE_HOST_FACE_FOLLOWER_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/embedder.h"
#include "host/frame.h"
#include "host/quality.h"
#include "host/recognition.h"
#include "host/tracker.h"

namespace zvehost {

struct FollowOptions {
  CropMode mode = CropMode::kAligned;  // as the people were enrolled
  TrackerOptions tracker;
  // Faces below these are not identified (their track waits for a better
  // view of them).
  QualityLimits quality = defaultQualityLimits();
  // Identify every face in every frame instead of when its track wants it
  // (the tracks still vote): the baseline the tracker is measured against.
  bool identifyEveryFace = false;
};

// One face of the current frame.
struct FollowedFace {
  Face face;           // in the picture's own pixels
  int track = 0;       // its track's id
  bool identifiedNow = false;
  std::string quality; // "too small", "too blurred", or "" (see host/quality.h)
};

class FaceFollower {
 public:
  // The three stay owned by the caller and must outlive the follower; the
  // recogniser is only read (reload it between frames, not during one).
  FaceFollower(Detector& detector, Embedder& embedder, const Recogniser& recogniser, FollowOptions options = {});

  // One frame, in order: `picture` is the source frame and `fitted` its
  // letterbox into the detection frame. Faces in the detector's order.
  std::vector<FollowedFace> process(const cv::Mat& picture, const Letterbox& fitted);

  Tracker& tracker() { return tracker_; }
  long frames() const { return frame_; }
  long identifications() const { return identifications_; }

 private:
  Detector& detector_;
  Embedder& embedder_;
  const Recogniser& recogniser_;
  FollowOptions options_;
  Tracker tracker_;
  long frame_ = 0;
  long identifications_ = 0;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FACE_FOLLOWER_H
