#include "host/video_source.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "host/files.h"

namespace zvehost {

namespace {

using Clock = std::chrono::steady_clock;

bool allDigits(const std::string& s, size_t from) {
  if (s.size() <= from || s.size() - from > 4) return false;
  return std::all_of(s.begin() + static_cast<long>(from), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sleeps up to `seconds`, waking early when *stop is set.
bool pause(double seconds, const std::atomic<bool>* stop) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (stop && stop->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !(stop && stop->load());
}

// Frames of other layouts (grey, 16-bit, 4 channels) as 8-bit BGR.
bool toBgr8(cv::Mat& frame) {
  if (frame.empty()) return false;
  if (frame.depth() != CV_8U) {
    cv::Mat scaled;
    frame.convertTo(scaled, CV_8U, frame.depth() == CV_16U ? 1.0 / 257 : 1.0);
    frame = scaled;
  }
  if (frame.channels() == 1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
  else if (frame.channels() == 4) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
  return frame.type() == CV_8UC3;
}

// FFmpeg's log, reached through the libavutil that OpenCV's back end loaded
// (its headers are not needed for two functions of a stable interface).
using AvLogCallback = void (*)(void*, int, const char*, va_list);
using AvLogSetCallback = void (*)(AvLogCallback);
using AvLogGetLevel = int (*)();
using AvOptSetInt = int (*)(void*, const char*, long long, int);
AvLogGetLevel gAvLogLevel = nullptr;
AvOptSetInt gAvOptSetInt = nullptr;

// The size of the last picture FFmpeg's MJPEG decoder began, from its debug
// line, and a count that moves with each: OpenCV's back end reports the
// stream's first size for every frame, whatever the decoder gives. One
// capture per process reads at a time (every host has one source).
std::atomic<unsigned long long> gDecodedCount{0};
std::atomic<long long> gDecodedWidth{0}, gDecodedHeight{0};
// The pixel limit, given to the decoder as its own (AVCodecContext's
// max_pixels) when it begins a picture: it then refuses a larger one before
// making room for it. The pictures refused, and the size of the last.
std::atomic<long long> gMaxPixels{0};
std::atomic<unsigned long long> gRefusedCount{0};
std::atomic<long long> gRefusedWidth{0}, gRefusedHeight{0};
std::atomic<bool> gShowFfmpeg{true};

// At most kLogBurst lines per kLogWindow seconds; the count of the others
// is given with the next line let through.
constexpr int kLogBurst = 5;
constexpr double kLogWindow = 60.0;
std::mutex gLogMutex;
Clock::time_point gLogWindowStart;
int gLogShown = 0;
long gLogHidden = 0;

void ffmpegLog(void* context, int level, const char* format, va_list args) {
  if (format == nullptr) return;
  if (std::strncmp(format, "sof", 3) == 0 && std::strstr(format, "picture") != nullptr) {
    va_list copy;
    va_copy(copy, args);
    char text[128];
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    int width = 0, height = 0;
    if (std::sscanf(text, "sof%*d: picture: %dx%d", &width, &height) == 2) {
      gDecodedWidth = width;
      gDecodedHeight = height;
      ++gDecodedCount;
      const long long limit = gMaxPixels;
      if (limit > 0 && context != nullptr && gAvOptSetInt != nullptr) gAvOptSetInt(context, "max_pixels", limit, 0);
      if (limit > 0 && static_cast<long long>(width) * height > limit) {
        gRefusedWidth = width;
        gRefusedHeight = height;
        ++gRefusedCount;
      }
    }
    return;
  }
  if (!gShowFfmpeg || gAvLogLevel == nullptr || level > gAvLogLevel()) return;
  char text[512];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  std::lock_guard<std::mutex> lock(gLogMutex);
  const Clock::time_point now = Clock::now();
  if (gLogShown == 0 || std::chrono::duration<double>(now - gLogWindowStart).count() > kLogWindow) {
    gLogWindowStart = now;
    gLogShown = 0;
  }
  if (gLogShown >= kLogBurst) {
    ++gLogHidden;
    return;
  }
  ++gLogShown;
  if (gLogHidden > 0) {
    std::fprintf(stderr, "ffmpeg: (%ld more messages not shown)\n", gLogHidden);
    gLogHidden = 0;
  }
  std::fprintf(stderr, "ffmpeg: %s\n", line.c_str());
}

}  // namespace

void limitFfmpegMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto set = reinterpret_cast<AvLogSetCallback>(dlsym(RTLD_DEFAULT, "av_log_set_callback"));
    gAvLogLevel = reinterpret_cast<AvLogGetLevel>(dlsym(RTLD_DEFAULT, "av_log_get_level"));
    gAvOptSetInt = reinterpret_cast<AvOptSetInt>(dlsym(RTLD_DEFAULT, "av_opt_set_int"));
    // OpenCV's own callback, asked for with OPENCV_FFMPEG_DEBUG or
    // OPENCV_FFMPEG_LOGLEVEL, shows every line instead.
    if (set == nullptr || gAvLogLevel == nullptr || std::getenv("OPENCV_FFMPEG_DEBUG") != nullptr ||
        std::getenv("OPENCV_FFMPEG_LOGLEVEL") != nullptr)
      return;
    set(ffmpegLog);
  });
}

void showFfmpegMessages(bool shown) { gShowFfmpeg = shown; }

SourceKind classifySource(const std::string& source, int& cameraIndex) {
  cameraIndex = -1;
  if (source.find("://") != std::string::npos) return SourceKind::kStream;
  if (source.find(" ! ") != std::string::npos) return SourceKind::kPipeline;
  if (allDigits(source, 0)) {
    cameraIndex = std::stoi(source);
    return SourceKind::kCamera;
  }
  if (source.rfind("/dev/video", 0) == 0 && allDigits(source, 10)) {
    cameraIndex = std::stoi(source.substr(10));
    return SourceKind::kCamera;
  }
  if (source.rfind("/dev/", 0) == 0) return SourceKind::kCamera;
  return SourceKind::kFile;
}

struct VideoSource::Capture {
  cv::VideoCapture capture;
  Clock::time_point opened;
};

VideoSource::VideoSource(const std::string& source, VideoSourceOptions options)
    : capture_(new Capture), name_(source), options_(options) {
  limitFfmpegMessages();
  gMaxPixels = options_.maxPixels;
  kind_ = classifySource(source, cameraIndex_);
  capture_->opened = Clock::now();
  if (kind_ == SourceKind::kFile) {
    std::string why;
    const long long size = readableFileSize(source, why);
    if (size < 0) throw HostError(source + ": cannot read the video: " + why);
    if (size == 0) throw HostError(source + ": not a video (the file is empty)");
  } else if (kind_ == SourceKind::kCamera) {
    const std::string device = cameraIndex_ >= 0 ? "/dev/video" + std::to_string(cameraIndex_) : source;
    struct stat st {};
    if (stat(device.c_str(), &st) != 0)
      throw HostError(source + ": no such camera (" + device + ": " + std::strerror(errno) + ")");
    if (!S_ISCHR(st.st_mode)) throw HostError(source + ": " + device + " is not a camera device");
  }
  std::string why;
  if (!open(why)) throw HostError(source + ": " + why);
  width_ = pending_.front().frame.cols;
  height_ = pending_.front().frame.rows;
  fps_ = capture_->capture.get(cv::CAP_PROP_FPS);
  if (!std::isfinite(fps_) || fps_ < 0.5 || fps_ > 240) fps_ = 0;
  if (kind_ == SourceKind::kFile) {
    const double count = capture_->capture.get(cv::CAP_PROP_FRAME_COUNT);
    if (std::isfinite(count) && count > 0 && count < 1e9 && fps_ > 0) frameCount_ = static_cast<long>(count);
    // No believable nominal rate (a variable-rate file may report its time
    // base instead): take it from the first frames' own times.
    if (fps_ == 0) {
      Pending next;
      while (pending_.size() < 3 && grab(next.frame, next.time)) {
        next.decoded = lastDecoded_;
        pending_.push_back(next);
      }
      if (pending_.size() >= 2) {
        const double step = (pending_.back().time - pending_.front().time) / (pending_.size() - 1);
        if (step > 1.0 / 240 && step < 2.0) fps_ = 1.0 / step;
      }
    }
  }
}

VideoSource::~VideoSource() = default;

double VideoSource::sinceOpen() const { return std::chrono::duration<double>(Clock::now() - capture_->opened).count(); }

bool VideoSource::open(std::string& why) {
  cv::VideoCapture& cap = capture_->capture;
  cap.release();
  grabbed_ = 0;
  bool ok = false;
  try {
    if (kind_ == SourceKind::kCamera) {
      ok = cameraIndex_ >= 0 ? cap.open(cameraIndex_, cv::CAP_V4L2) : cap.open(name_, cv::CAP_V4L2);
    } else if (kind_ == SourceKind::kPipeline) {
      ok = cap.open(name_, cv::CAP_GSTREAMER);
    } else {
      const std::vector<int> params = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, options_.timeoutMs,
                                       cv::CAP_PROP_READ_TIMEOUT_MSEC, options_.timeoutMs};
      ok = cap.open(name_, cv::CAP_FFMPEG, params);
    }
  } catch (const cv::Exception& e) {
    why = std::string("OpenCV could not open it (") + e.what() + ")";
    return false;
  }
  if (!ok || !cap.isOpened()) {
    switch (kind_) {
      case SourceKind::kFile: why = "not a video OpenCV's FFmpeg back end can read"; break;
      case SourceKind::kCamera: why = "the camera cannot be opened (busy, or not a video capture device)"; break;
      case SourceKind::kStream: why = "the stream does not answer or is not a video stream"; break;
      case SourceKind::kPipeline: why = "OpenCV's GStreamer back end cannot run the pipeline"; break;
    }
    return false;
  }
  Pending first;
  const unsigned long long refusedBefore = gRefusedCount;
  if (!grab(first.frame, first.time)) {
    why = kind_ == SourceKind::kFile ? "not a video (no frame could be decoded)" : "opened, but gave no frame";
    if (gRefusedCount != refusedBefore) {
      why = "its pictures are " + std::to_string(gRefusedWidth.load()) + " x " + std::to_string(gRefusedHeight.load()) +
            ", over the limit of " + std::to_string(options_.maxPixels) + " pixels";
    }
    cap.release();
    return false;
  }
  first.decoded = lastDecoded_;
  pending_.push_back(first);
  return true;
}

bool VideoSource::grab(cv::Mat& frame, double& time) {
  cv::VideoCapture& cap = capture_->capture;
  if (!cap.isOpened()) return false;
  // A picture the decoder refused for its size fails the read, but not the
  // source: the next frame is read instead (the stop flag, the end of a
  // file or a failure for any other reason end the loop).
  const auto started = Clock::now();
  unsigned long long decodedBefore = 0;
  bool read = false;
  for (;;) {
    decodedBefore = gDecodedCount;
    const unsigned long long refusedBefore = gRefusedCount;
    try {
      read = cap.read(frame) && toBgr8(frame);
    } catch (const cv::Exception&) {
      read = false;
    }
    const bool refused = gRefusedCount != refusedBefore;
    if (refused) sayRefused(cv::Size(static_cast<int>(gRefusedWidth), static_cast<int>(gRefusedHeight)));
    if (read || !refused || (options_.stop && options_.stop->load())) break;
    // A live source that gives nothing else for this long has dropped.
    if (kind_ != SourceKind::kFile &&
        std::chrono::duration<double>(Clock::now() - started).count() * 1000 > options_.timeoutMs)
      break;
  }
  if (!read) return false;
  lastDecoded_ = gDecodedCount != decodedBefore
                     ? cv::Size(static_cast<int>(gDecodedWidth), static_cast<int>(gDecodedHeight))
                     : frame.size();
  if (kind_ != SourceKind::kFile) {
    time = sinceOpen();
  } else {
    // The presentation time while it moves forward. FFmpeg gives 0 or a
    // stale time for the frames a multi-threaded decoder still holds when
    // the file ends; those go on at the last step seen (or the nominal rate).
    const double ms = cap.get(cv::CAP_PROP_POS_MSEC);
    const double t = std::isfinite(ms) ? ms / 1000.0 : -1;
    if (grabbed_ == 0) {
      time = std::max(0.0, t);
    } else if (t > lastGrabbed_) {
      lastStep_ = t - lastGrabbed_;
      time = t;
    } else {
      time = lastGrabbed_ + (lastStep_ > 0 ? lastStep_ : 1.0 / (fps_ > 0 ? fps_ : 25.0));
    }
    lastGrabbed_ = time;
  }
  ++grabbed_;
  return true;
}

VideoSource::Read VideoSource::read(cv::Mat& frame) {
  for (;;) {
    cv::Size decoded;
    const Read r = readOne(frame, decoded);
    if (r != Read::kFrame || accept(frame, decoded)) return r;
  }
}

void VideoSource::sayRefused(cv::Size size) {
  // One line the first time, again at most once a minute (in this process:
  // a source opened again is the same camera).
  static std::atomic<long long> shownAt{-1};
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  long long last = shownAt;
  if ((last >= 0 && now - last < 60) || !shownAt.compare_exchange_strong(last, now)) return;
  std::fprintf(stderr, "zve-face: %s: a %d x %d picture is over the limit of %lld pixels: such frames are skipped\n",
               shownName().c_str(), size.width, size.height, options_.maxPixels);
}

std::string VideoSource::shownName() const { return options_.shownAs.empty() ? name_ : options_.shownAs; }

bool VideoSource::accept(const cv::Mat& frame, cv::Size decoded) {
  const long long pixels = static_cast<long long>(decoded.width) * decoded.height;
  if (pixels > options_.maxPixels) {
    sayRefused(decoded);
    return false;
  }
  if (decoded != frame.size() && kind_ == SourceKind::kStream) {
    // The decoder's picture is not the capture's: read the stream again from
    // here, at its new size. A stream that cannot be reopened at once goes
    // the way of a drop (the next read).
    std::string why;
    if (!open(why)) capture_->capture.release();
    return false;
  }
  width_ = frame.cols;
  height_ = frame.rows;
  return true;
}

VideoSource::Read VideoSource::readOne(cv::Mat& frame, cv::Size& decoded) {
  if (options_.stop && options_.stop->load()) return Read::kStopped;
  if (!pending_.empty()) {
    frame = pending_.front().frame;
    time_ = pending_.front().time;
    decoded = pending_.front().decoded;
    pending_.pop_front();
    return Read::kFrame;
  }
  if (grab(frame, time_)) {
    decoded = lastDecoded_;
    return Read::kFrame;
  }
  if (kind_ == SourceKind::kFile) return Read::kEnd;

  // A live source dropped: reopen with a growing pause.
  SourceGap gap;
  gap.start = sinceOpen();
  if (options_.dropped) options_.dropped(gap.start);
  double wait = options_.firstPause;
  std::string why;
  while (options_.reconnectAttempts < 0 || gap.attempts < options_.reconnectAttempts) {
    if (!pause(wait, options_.stop)) return Read::kStopped;
    ++gap.attempts;
    if (open(why)) {
      gap.reopened = true;
      break;
    }
    wait = std::min(wait * 2, options_.longestPause);
  }
  gap.seconds = sinceOpen() - gap.start;
  gap_ = gap;
  hasGap_ = true;
  if (!gap.reopened) return Read::kLost;
  frame = pending_.front().frame;
  time_ = pending_.front().time;
  decoded = pending_.front().decoded;
  pending_.pop_front();
  return Read::kFrame;
}

bool VideoSource::takeGap(SourceGap& gap) {
  if (!hasGap_) return false;
  gap = gap_;
  hasGap_ = false;
  return true;
}

}  // namespace zvehost
