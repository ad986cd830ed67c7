// Faces of a video followed and named frame after frame: the full detection
// cascade on a schedule, each live track refined on its own between full
// passes, the tracker, and identifications only when a track wants one.
// Shared by every host that reads video (zve-face watch, enrol --video,
// serve --camera, the benchmark).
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

// Full passes every this many frames unless something asks for one sooner:
// chosen with the video benchmark, where it names every face as detection on
// every frame does at a sixth of the AArch64 instructions (docs/video.md).
constexpr int kDefaultDetectEvery = 12;

struct FollowOptions {
  CropMode mode = CropMode::kAligned;  // as the people were enrolled
  TrackerOptions tracker;
  // Faces below these are not identified (their track waits for a better
  // view of them).
  QualityLimits quality = defaultQualityLimits();
  // Identify every face in every frame instead of when its track wants it
  // (the tracks still vote): the baseline the tracker is measured against.
  bool identifyEveryFace = false;
  // False: faces are followed, none identified (a host that embeds the
  // faces itself, such as enrolment from video).
  bool identify = true;

  // The full cascade runs on every detectEvery-th frame (1: on every frame,
  // nothing refined), and at once on the first frame, when the picture's
  // size changes, when a track was lost or is missing, and on a scene
  // change. In the frames between, each live track is refined where it is
  // expected.
  int detectEvery = kDefaultDetectEvery;
  // Tracks refined per frame at most, those waiting longest first; the
  // others wait (their next turn, or the next full pass).
  int maxRefined = 8;
  // The square a track's face is refined in, on its expected box's centre:
  // its side is the box's larger side times (1 + refineMargin).
  double refineMargin = 0.1;
  // Refine through the refinement network, then the output network, rather
  // than the output network alone: for a seventh more work a track (the
  // refinement network is small) the boxes keep closer to the cascade's.
  bool refineThroughRefinement = true;
  // A scene change: the mean absolute difference of two frames' grey 16 x 12
  // thumbnails (0-255) above this.
  double sceneChange = 30.0;
};

// The work done on one frame.
struct FrameWork {
  bool fullPass = false;  // the whole cascade ran
  int refined = 0;        // tracks refined (between full passes)
  NetworkRuns runs;       // detection networks run
};

// One face of the current frame.
struct FollowedFace {
  Face face;      // in the picture's own pixels
  int track = 0;  // its track's id
  bool identifiedNow = false;
  std::string quality;  // "too small", "too blurred", or "" (see host/quality.h)
};

// Not thread-safe: one thread calls it, frame after frame (the detection
// networks it runs are the library's globals).
class FaceFollower {
 public:
  // The three stay owned by the caller and must outlive the follower; the
  // recogniser is only read (reload it between frames, not during one).
  FaceFollower(Detector& detector, Embedder& embedder, const Recogniser& recogniser, FollowOptions options = {});

  // One frame, in order: `picture` is the source frame and `fitted` its
  // letterbox into the detection frame. The faces seen in it: after a full
  // pass in the detector's order, else the refined tracks in the order they
  // were refined (those waiting longest first). A change of the picture's
  // size ends every track ("left" events) first.
  std::vector<FollowedFace> process(const cv::Mat& picture, const Letterbox& fitted);

  Tracker& tracker() { return tracker_; }
  long frames() const { return frame_; }
  long identifications() const { return identifications_; }
  // What the last frame cost, and the sum over every frame.
  const FrameWork& lastWork() const { return last_; }
  long fullPasses() const { return fullPasses_; }
  const NetworkRuns& runs() const { return runs_; }

 private:
  Detector& detector_;
  Embedder& embedder_;
  const Recogniser& recogniser_;
  FollowOptions options_;
  // Each tracked face refined where its track is expected; false (and the
  // frame gets a full pass) when one of them is lost.
  bool refineTracks(const Letterbox& fitted, long frame, std::vector<FollowedFace>& out);
  bool sceneChanged(const cv::Mat& frame);

  Tracker tracker_;
  long frame_ = 0;
  long identifications_ = 0;
  long lastFull_ = -1;
  cv::Size pictureSize_;
  cv::Mat thumbnail_;  // the last frame's, for scene changes
  cv::Mat rgb_;        // the frame in the networks' channel order
  FrameWork last_;
  long fullPasses_ = 0;
  NetworkRuns runs_;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FACE_FOLLOWER_H
