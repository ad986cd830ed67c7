// A camera opened by the server through the host layer's VideoSource (a
// device number or path under /dev/, a video file played in a loop at its
// own rate, a stream URL or a GStreamer pipeline; a stream that drops is
// reopened). Every frame is handed to the worker to be followed and named,
// unless the worker is still busy with two before it (one being followed,
// one waiting): then it is skipped. The latest frame and its faces are kept for
// the page.
#ifndef ZVE_FACE_SERVE_CAMERA_H
#define ZVE_FACE_SERVE_CAMERA_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "host/tracker.h"
#include "serve/face_service.h"
#include "serve/worker.h"

namespace zveserve {

class Camera {
 public:
  // follow runs on the worker thread, one frame after another in order;
  // onEvents, when set, is called there too with each frame's track events
  // (appeared, named, left) and its faces.
  using Follow = std::function<FollowAnswer(const cv::Mat&)>;
  using Events = std::function<void(const std::vector<zvehost::TrackEvent>&, const PictureAnswer&)>;
  Camera(std::string source, Worker& worker, Follow follow, Events onEvents = {});
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  struct Snapshot {
    bool running = false;             // frames are coming
    std::string problem;              // why not, once it has stopped
    long long frame = 0;              // count of identified frames; 0 before the first
    long long delivered = 0;          // frames the source gave
    PictureAnswer answer;             // the latest identified frame's faces
    std::vector<unsigned char> jpeg;  // that frame
    std::chrono::steady_clock::time_point at;
  };
  Snapshot latest() const;
  const std::string& source() const { return source_; }

 private:
  struct Shared;
  void run();
  // Hands one frame to the worker; false when it is busy with the last one.
  bool submit(const cv::Mat& frame);

  std::string source_;
  Worker& worker_;
  Follow follow_;
  Events onEvents_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Shared> shared_;  // also held by a frame's job while it waits
  std::thread thread_;
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_CAMERA_H
