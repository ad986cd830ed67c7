// A camera opened by the server through the host layer's VideoSource (a
// device number or path under /dev/, a video file played in a loop at its
// own rate, a stream URL or a GStreamer pipeline; a stream that drops is
// reopened). Every frame is handed to the worker to be followed and named,
// unless the worker is still busy with two before it (one being followed,
// one waiting): then it is skipped. The latest frame and its faces are kept
// together for the page, with the camera's state (streaming, reconnecting
// since when, lost), which is also logged and told to the site.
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

#include "serve/face_service.h"
#include "serve/worker.h"

namespace zveserve {

class Camera {
 public:
  // follow runs on the worker thread, one frame after another in order.
  using Follow = std::function<FollowAnswer(const cv::Mat&)>;
  // Told on the camera's own thread when the source drops (streaming
  // false) and when it delivers again after a drop (true, with the gap: its
  // seconds and reopening attempts), and when it is lost for good (false).
  using StateChange = std::function<void(bool streaming, double gapSeconds, int attempts)>;
  // maxPixels: frames of more pixels are refused (VideoSourceOptions).
  Camera(std::string source, Worker& worker, Follow follow, long long maxPixels, StateChange onState = {});
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  enum class State { kStarting, kStreaming, kReconnecting, kLost };
  struct Snapshot {
    State state = State::kStarting;
    bool running = false;                         // frames are coming
    std::string problem;                          // why not, while reconnecting or once lost
    std::chrono::system_clock::time_point since;  // when the state began
    long long frame = 0;                          // count of identified frames; 0 before the first
    long long delivered = 0;                      // frames the source gave
    PictureAnswer answer;                         // the latest identified frame's faces
    std::vector<unsigned char> jpeg;              // that very frame
    std::chrono::steady_clock::time_point at;
  };
  Snapshot latest() const;
  // The source as logs name it (a URL without its user and password).
  const std::string& shown() const { return shown_; }

 private:
  struct Shared;
  void run();
  // Hands one frame to the worker; false when it is busy with the last one.
  bool submit(const cv::Mat& frame);
  void setState(State state, const std::string& problem);

  std::string source_;
  std::string shown_;
  Worker& worker_;
  Follow follow_;
  long long maxPixels_;
  StateChange onState_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Shared> shared_;  // also held by a frame's job while it waits
  std::thread thread_;
};

// "streaming", "reconnecting", "lost" or "starting", as /api/health says it.
const char* stateName(Camera::State state);
// A time as ISO 8601 in UTC, to the second: "2027-01-03T17:40:05Z".
std::string isoTime(std::chrono::system_clock::time_point t);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_CAMERA_H
