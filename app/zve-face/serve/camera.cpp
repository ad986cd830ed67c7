#include "serve/camera.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "host/files.h"
#include "host/video_source.h"
#include "site/url.h"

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

const char* stateName(Camera::State state) {
  switch (state) {
    case Camera::State::kStarting: return "starting";
    case Camera::State::kStreaming: return "streaming";
    case Camera::State::kReconnecting: return "reconnecting";
    case Camera::State::kLost: return "lost";
  }
  return "lost";
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Camera::Camera(std::string source, Worker& worker, Follow follow, long long maxPixels, StateChange onState)
    : source_(std::move(source)),
      shown_(zvesite::withoutCredentials(source_)),
      worker_(worker),
      follow_(std::move(follow)),
      maxPixels_(maxPixels),
      onState_(std::move(onState)),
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
  auto job = worker_.trySubmit([shared, follow = follow_, copy = frame.clone()]() {
    FollowAnswer answer;
    std::vector<unsigned char> jpeg;
    bool ok = true;
    try {
      answer = follow(copy);
      cv::imencode(".jpg", copy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: camera frame: %s\n", e.what());
      ok = false;
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->inFlight;
    if (!ok) return;
    Snapshot& s = shared->latest;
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

void Camera::setState(State state, const std::string& problem) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Snapshot& s = shared_->latest;
  s.state = state;
  s.running = state == State::kStreaming;
  s.problem = problem;
  s.since = std::chrono::system_clock::now();
}

namespace {

// A source's error without the "SOURCE: " its line starts with, and with
// the source as shown (without its password) wherever it is named.
std::string openProblem(std::string why, const std::string& source, const std::string& shown) {
  if (why.rfind(source + ": ", 0) == 0) why = why.substr(source.size() + 2);
  for (size_t at = why.find(source); at != std::string::npos && shown != source; at = why.find(source))
    why.replace(at, source.size(), shown);
  return why;
}

// Opens the source into opened (true), or says why it cannot be (false):
// "SOURCE: why", the source is named by the caller's line, and never with
// its password.
bool openSource(const std::string& source, const std::string& shown, const VideoSourceOptions& options,
                std::unique_ptr<VideoSource>& opened, std::string& why) {
  try {
    opened = std::make_unique<VideoSource>(source, options);
    return true;
  } catch (const HostError& e) {
    why = openProblem(e.what(), source, shown);
    return false;
  }
}

// Calls open with pauses that double from the options' first to their
// longest until it succeeds (true, attempts counting the first one made
// before) or stopping is set (false).
bool openAgainUntil(const std::function<bool(std::string&)>& open, const VideoSourceOptions& options,
                    const std::atomic<bool>& stopping, std::string& why, int& attempts) {
  double pause = options.firstPause;
  attempts = 1;
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(pause);
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++attempts;
    if (open(why)) return true;
    pause = std::min(pause * 2, options.longestPause);
  }
}

// Waits until due, in steps of at most 20 ms so that stopping is seen.
void sleepUntil(std::chrono::steady_clock::time_point due, const std::atomic<bool>& stopping) {
  while (!stopping && std::chrono::steady_clock::now() < due)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(20)));
}

}  // namespace

void Camera::run() {
  const auto log = [this](const std::string& what) {
    std::fprintf(stderr, "zve-face serve: camera '%s' %s\n", shown_.c_str(), what.c_str());
  };
  const auto stopWith = [&](const std::string& problem) {
    log(problem + "; serving pictures only");
    setState(State::kLost, "camera " + problem);
    if (onState_) onState_(false, 0, 0);
  };
  VideoSourceOptions options;
  options.stop = &stopping_;
  options.reconnectAttempts = -1;  // a camera or stream that drops is waited for
  options.maxPixels = maxPixels_;
  options.shownAs = shown_;
  options.dropped = [&](double) {
    log("stopped delivering frames; reconnecting");
    setState(State::kReconnecting, "camera stopped delivering frames; reconnecting");
    if (onState_) onState_(false, 0, 0);
  };
  std::unique_ptr<VideoSource> source;
  int cameraIndex = -1;
  const auto open = [&](std::string& why) { return openSource(source_, shown_, options, source, why); };
  std::string why;
  if (!open(why)) {
    // A network camera may come later (it boots, or the network does): a
    // stream is tried again as one that dropped is; anything else is lost.
    if (classifySource(source_, cameraIndex) != SourceKind::kStream) return stopWith("cannot be opened (" + why + ")");
    log("cannot be opened (" + why + "); trying again");
    setState(State::kReconnecting, "camera cannot be opened (" + why + "); trying again");
    if (onState_) onState_(false, 0, 0);
    const auto since = std::chrono::steady_clock::now();
    int attempts = 0;
    if (!openAgainUntil(open, options, stopping_, why, attempts)) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    char what[128];
    std::snprintf(what, sizeof what, "streaming after %.1f s (%d attempts)", seconds, attempts);
    log(what);
    if (onState_) onState_(true, seconds, attempts);
  }
  setState(State::kStreaming, "");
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
    SourceGap gap;
    if (source->takeGap(gap)) {
      char what[128];
      std::snprintf(what, sizeof what, "streaming again after %.1f s (%d attempt%s)", gap.seconds, gap.attempts,
                    gap.attempts == 1 ? "" : "s");
      log(what);
      setState(State::kStreaming, "");
      if (onState_) onState_(true, gap.seconds, gap.attempts);
    }
    if (file) {
      due += period;
      const auto now = std::chrono::steady_clock::now();
      if (due < now - 4 * period) due = now;  // fell behind: no burst to catch up
      sleepUntil(due, stopping_);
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
