#include "serve/camera.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace zveserve {

struct Camera::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool pending = false;  // a frame waits for the worker or is being identified
  Snapshot latest;
};

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDeviceNumber(const std::string& source) {
  return !source.empty() && source.size() <= 3 && source.find_first_not_of("0123456789") == std::string::npos;
}

// A device (a number, or a path under /dev/) through V4L2; a file or URL
// through FFmpeg, then GStreamer (which also takes pipelines, for cameras
// V4L2 does not drive).
bool open(cv::VideoCapture& capture, const std::string& source) {
  try {
    if (isDeviceNumber(source)) return capture.open(std::stoi(source), cv::CAP_V4L2);
    if (source.rfind("/dev/", 0) == 0 && capture.open(source, cv::CAP_V4L2)) return true;
    return capture.open(source, cv::CAP_FFMPEG) || capture.open(source, cv::CAP_GSTREAMER);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

Camera::Camera(std::string source, Worker& worker, std::function<PictureAnswer(const cv::Mat&)> identify,
               double framesPerSecond)
    : source_(std::move(source)),
      worker_(worker),
      identify_(std::move(identify)),
      interval_(1.0 / framesPerSecond),
      shared_(std::make_shared<Shared>()),
      thread_([this] { run(); }) {}

Camera::~Camera() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  thread_.join();
}

Camera::Snapshot Camera::latest() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->latest;
}

void Camera::run() {
  const auto stopWith = [this](const std::string& problem) {
    std::fprintf(stderr, "zve-face serve: camera '%s' %s; serving pictures only\n", source_.c_str(),
                 problem.c_str());
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->latest.running = false;
    shared_->latest.problem = "camera " + problem;
  };
  // A path that does not exist is not handed to the backends (which would
  // each log their own warning).
  const bool path = source_.find("://") == std::string::npos && source_.find('!') == std::string::npos &&
                    !isDeviceNumber(source_);
  struct stat st;
  if (path && ::stat(source_.c_str(), &st) != 0) return stopWith("cannot be opened (no such file)");
  cv::VideoCapture capture;
  if (!open(capture, source_) || !capture.isOpened()) return stopWith("cannot be opened");
  // A file is read at its own frame rate (and from the start again at its
  // end); a device delivers frames at its pace and every one is grabbed, so
  // the one identified is the newest.
  const bool file = isRegularFile(source_);
  double fps = capture.get(cv::CAP_PROP_FPS);
  if (!(fps > 1 && fps < 240)) fps = 25;
  const std::chrono::duration<double> framePeriod(1.0 / fps);
  auto nextIdentify = std::chrono::steady_clock::now();
  long long delivered = 0;
  cv::Mat frame;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      if (file) shared_->wake.wait_for(lock, framePeriod, [this] { return shared_->stopping; });
      if (shared_->stopping) return;
    }
    bool ok = false;
    try {
      ok = capture.grab();
      if (!ok && file && delivered > 0) ok = open(capture, source_) && capture.grab();
    } catch (const cv::Exception&) {
      ok = false;
    }
    if (!ok) return stopWith(delivered ? "stopped delivering frames" : "delivers no frames");
    ++delivered;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextIdentify) continue;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->pending) continue;
    }
    if (!capture.retrieve(frame) || frame.empty() || frame.type() != CV_8UC3) continue;
    nextIdentify = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
    cv::Mat copy = frame.clone();
    std::vector<unsigned char> jpeg;
    try {
      cv::imencode(".jpg", copy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    } catch (const cv::Exception&) {
      continue;
    }
    std::shared_ptr<Shared> shared = shared_;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->pending = true;
    }
    auto identify = identify_;
    auto job = worker_.trySubmit([shared, identify, copy, jpeg = std::move(jpeg)]() mutable {
      PictureAnswer answer;
      bool ok = true;
      try {
        answer = identify(copy);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zve-face serve: camera frame: %s\n", e.what());
        ok = false;
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->pending = false;
      if (!ok) return;
      Snapshot& s = shared->latest;
      s.running = true;
      ++s.frame;
      s.answer = std::move(answer);
      s.jpeg = std::move(jpeg);
      s.at = std::chrono::steady_clock::now();
    });
    if (!job) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->pending = false;
    }
  }
}

}  // namespace zveserve
