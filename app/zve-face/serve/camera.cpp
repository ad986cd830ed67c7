#include "serve/camera.h"

#include <cstdio>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "host/files.h"
#include "host/video_source.h"

using namespace zvehost;

namespace zveserve {

namespace {

// One frame followed while the next waits: a full pass of the cascade takes
// longer than a frame's period, the refined frames after it catch up.
constexpr int kInFlight = 2;

}  // namespace

struct Camera::Shared {
  mutable std::mutex mutex;
  int inFlight = 0;  // frames being followed or waiting for the worker
  Snapshot latest;
};

Camera::Camera(std::string source, Worker& worker, Follow follow, Events onEvents)
    : source_(std::move(source)),
      worker_(worker),
      follow_(std::move(follow)),
      onEvents_(std::move(onEvents)),
      shared_(std::make_shared<Shared>()),
      thread_([this] { run(); }) {}

Camera::~Camera() {
  stopping_ = true;  // VideoSource waits and sleeps watch it
  thread_.join();
}

Camera::Snapshot Camera::latest() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->latest;
}

bool Camera::submit(const cv::Mat& frame) {
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->inFlight >= kInFlight) return false;
    ++shared->inFlight;
  }
  // The frame is copied: the source reuses its buffer.
  auto job = worker_.trySubmit([shared, follow = follow_, onEvents = onEvents_, copy = frame.clone()]() {
    FollowAnswer answer;
    std::vector<unsigned char> jpeg;
    bool ok = true;
    try {
      answer = follow(copy);
      cv::imencode(".jpg", copy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
      if (onEvents) onEvents(answer.events, answer.picture);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: camera frame: %s\n", e.what());
      ok = false;
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->inFlight;
    if (!ok) return;
    Snapshot& s = shared->latest;
    s.running = true;
    ++s.frame;
    s.answer = std::move(answer.picture);
    s.jpeg = std::move(jpeg);
    s.at = std::chrono::steady_clock::now();
  });
  if (!job) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->inFlight;
    return false;
  }
  return true;
}

void Camera::run() {
  const auto stopWith = [this](const std::string& problem) {
    std::fprintf(stderr, "zve-face serve: camera '%s' %s; serving pictures only\n", source_.c_str(), problem.c_str());
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->latest.running = false;
    shared_->latest.problem = "camera " + problem;
  };
  VideoSourceOptions options;
  options.stop = &stopping_;
  options.reconnectAttempts = -1;  // a camera or stream that drops is waited for
  std::unique_ptr<VideoSource> source;
  const auto open = [&](std::string& why) {
    try {
      source = std::make_unique<VideoSource>(source_, options);
      return true;
    } catch (const HostError& e) {
      // "SOURCE: why": the source is named by the caller's line.
      why = e.what();
      if (why.rfind(source_ + ": ", 0) == 0) why = why.substr(source_.size() + 2);
      return false;
    }
  };
  std::string why;
  if (!open(why)) return stopWith("cannot be opened (" + why + ")");
  // A file is read at its own frame rate and from the start again at its
  // end; a live source delivers at its own pace.
  const bool file = source->kind() == SourceKind::kFile;
  const double fps = source->fps() > 1 ? source->fps() : 25.0;
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
  auto due = std::chrono::steady_clock::now();
  cv::Mat frame;
  for (;;) {
    if (stopping_) return;
    VideoSource::Read r = source->read(frame);
    if (r == VideoSource::Read::kEnd && file) {
      if (!open(why)) return stopWith("cannot be opened again (" + why + ")");
      r = source->read(frame);
    }
    if (r == VideoSource::Read::kStopped) return;
    if (r != VideoSource::Read::kFrame) return stopWith("stopped delivering frames");
    if (file) {
      due += period;
      const auto now = std::chrono::steady_clock::now();
      if (due < now - 4 * period) due = now;  // fell behind: no burst to catch up
      while (!stopping_ && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->latest.delivered;
    }
    if (frame.empty() || frame.type() != CV_8UC3) continue;
    submit(frame);
  }
}

}  // namespace zveserve
