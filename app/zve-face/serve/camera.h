// A camera opened by the server (OpenCV videoio): a device number, a video
// file (played in a loop at its own rate) or any source VideoCapture opens.
// Its frames are identified through the worker a few times a second; the
// latest frame and its faces are kept for the page.
#ifndef ZVE_FACE_SERVE_CAMERA_H
#define ZVE_FACE_SERVE_CAMERA_H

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
  // identify runs on the worker thread. At most one frame waits for the
  // worker at a time; when the queue is full the frame is skipped.
  Camera(std::string source, Worker& worker, std::function<PictureAnswer(const cv::Mat&)> identify,
         double framesPerSecond);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  struct Snapshot {
    bool running = false;     // frames are coming
    std::string problem;      // why not, once it has stopped
    long long frame = 0;      // count of identified frames; 0 before the first
    PictureAnswer answer;     // the latest identified frame's faces
    std::vector<unsigned char> jpeg;  // that frame
    std::chrono::steady_clock::time_point at;
  };
  Snapshot latest() const;
  const std::string& source() const { return source_; }

 private:
  struct Shared;
  void run();

  std::string source_;
  Worker& worker_;
  std::function<PictureAnswer(const cv::Mat&)> identify_;
  std::chrono::duration<double> interval_;
  std::shared_ptr<Shared> shared_;  // also held by a frame's job while it waits
  std::thread thread_;
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_CAMERA_H
