// Frames from a video file, a camera or a network camera's stream, through
// OpenCV's video I/O (FFmpeg for files and streams, V4L2 for cameras). A
// stream that drops is reopened with a growing pause; each gap is reported.
#ifndef ZVE_FACE_HOST_VIDEO_SOURCE_H
#define ZVE_FACE_HOST_VIDEO_SOURCE_H

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace zvehost {

enum class SourceKind { kFile, kCamera, kStream, kPipeline };

// What a SOURCE argument names: a URL with "://" is a stream, text with
// " ! " between its elements a GStreamer pipeline, a bare index N or a path
// under /dev/ a camera (V4L2), anything else a file. cameraIndex is N for
// "N" and "/dev/videoN", -1 otherwise (a camera under another /dev/ path is
// opened by that path).
SourceKind classifySource(const std::string& source, int& cameraIndex);

struct VideoSourceOptions {
  // Reopening a dropped stream: the first pause, doubled after each failed
  // attempt up to the longest; at most this many attempts per gap (< 0:
  // no limit).
  double firstPause = 0.5;
  double longestPause = 8.0;
  int reconnectAttempts = 6;
  // How long opening a stream and reading one of its frames may take.
  int timeoutMs = 5000;
  // Set from elsewhere (e.g. a SIGINT handler) to stop waiting at once.
  const std::atomic<bool>* stop = nullptr;
  // Frames of more pixels than this (width x height, as the decoder reports
  // them) are refused: skipped, with one line on stderr the first time
  // (again at most once a minute).
  long long maxPixels = 24000000;
  // The source as the lines this class writes name it (default: as given);
  // a host passes a URL without its user and password.
  std::string shownAs;
  // Called at once when a live source drops, before the first attempt to
  // reopen it (on the thread that reads), with the time since it was opened.
  std::function<void(double)> dropped;
};

// A pause in a stream that was reopened, or that could not be.
struct SourceGap {
  double start = 0;       // seconds since the source was opened, when it dropped
  double seconds = 0;     // how long it lasted
  int attempts = 0;       // reopening attempts made
  bool reopened = false;  // false: the stream is lost
};

class VideoSource {
 public:
  // Opens the source and reads its first frame. Throws HostError with the
  // reason when it cannot: no such file, not a video, no such camera, a
  // camera that is busy, a stream that does not answer.
  explicit VideoSource(const std::string& source, VideoSourceOptions options = {});
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  enum class Read { kFrame, kEnd, kLost, kStopped };
  // The next frame (8-bit BGR, the source's own size). A stream whose
  // pictures change size mid-way (an MJPEG camera switching resolution) is
  // reopened at once, so that its frames come at their new size (OpenCV's
  // FFmpeg back end would scale them into the first size's buffer).
  // kEnd: a file ended;
  // kLost: a stream or camera dropped and could not be reopened; kStopped:
  // options.stop was set. A gap a stream was reopened after is reported by
  // takeGap() after the kFrame that follows it (and a lost stream's gap
  // after kLost).
  Read read(cv::Mat& frame);
  // The gap before the last frame (or before kLost), once; false when none.
  bool takeGap(SourceGap& gap);

  SourceKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // Nominal frames per second as the source reports it (0 when it does not).
  double fps() const { return fps_; }
  // Frames in a file as its container says (-1 when unknown or live).
  long frameCount() const { return frameCount_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Time of the last frame read: a file's presentation time, or seconds
  // since a live source was opened.
  double time() const { return time_; }

 private:
  bool open(std::string& why);
  // One frame from the capture and its time; false at its end or failure.
  bool grab(cv::Mat& frame, double& time);
  // One frame as grab() or the read-ahead gives it, or the wait for a
  // dropped live source to come back; decoded is the picture's size as the
  // decoder made it.
  Read readOne(cv::Mat& frame, cv::Size& decoded);
  // Whether a frame read is handed out: false for one over the pixel limit,
  // and for one the capture scaled from another size (the stream is
  // reopened then).
  bool accept(const cv::Mat& frame, cv::Size decoded);
  // The line about frames over the pixel limit.
  void sayRefused(cv::Size size);
  // The source as messages show it: a URL without its user and password.
  std::string shownName() const;
  double sinceOpen() const;

  struct Capture;
  std::unique_ptr<Capture> capture_;
  std::string name_;
  SourceKind kind_ = SourceKind::kFile;
  int cameraIndex_ = -1;
  VideoSourceOptions options_;
  double fps_ = 0;
  long frameCount_ = -1;
  int width_ = 0;
  int height_ = 0;
  double time_ = 0;
  double lastStep_ = 0;  // the last time step that a file's own times gave
  double lastGrabbed_ = 0;
  long grabbed_ = 0;  // frames taken from the capture since it was (re)opened
  struct Pending {
    cv::Mat frame;
    double time;
    cv::Size decoded;
  };
  cv::Size lastDecoded_;         // the size of the last frame grab() gave, as decoded
  std::deque<Pending> pending_;  // read ahead: by open(), and for a file's frame rate
  bool hasGap_ = false;
  SourceGap gap_;
};

// FFmpeg's messages as OpenCV's back end lets them through (its level), at
// most a few a minute on stderr, with a count of those left out: a broken
// stream would otherwise write one per frame. Installed by the first
// VideoSource; safe to call again. Not installed when the user set
// OPENCV_FFMPEG_LOGLEVEL or OPENCV_FFMPEG_DEBUG: FFmpeg's own output then.
void limitFfmpegMessages();
// Whether those messages reach stderr at all (default yes); the picture
// sizes FFmpeg reports are read either way. A host program hides them
// unless asked (zve-face --verbose).
void showFfmpegMessages(bool shown);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_VIDEO_SOURCE_H
