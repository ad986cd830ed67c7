// Pieces the video commands (watch, enrol --video) share: Ctrl-C handling,
// files written aside and moved into place, the section of a clip to use,
// and the progress line.
#ifndef ZVE_FACE_CLI_VIDEO_COMMON_H
#define ZVE_FACE_CLI_VIDEO_COMMON_H

#include <atomic>
#include <chrono>
#include <string>

#include <CLI/CLI.hpp>

#include "host/embedder.h"
#include "host/frame.h"

namespace zvecli {

// Set by SIGINT / SIGTERM once installStopHandler() ran; a second signal
// ends the process at once.
extern std::atomic<bool> gStopRequested;
void installStopHandler();

// A file written under a temporary name beside its final one and renamed
// into place by commit() (synced first, as replaceFile does, so that a crash
// never leaves a name on a partial file); removed by the destructor if never
// committed.
// The temporary name keeps the extension ("out.mp4" -> "out.part.mp4"), so
// that writers that choose a format by it still do.
class PendingFile {
 public:
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& temporary() const { return temporary_; }
  const std::string& path() const { return path_; }
  // Throws HostError when the sync or the rename fails (the temporary file
  // is removed then).
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  bool committed_ = false;
};

// --detect-every N (1 to 1000): the full detection cascade on every N-th
// frame, the faces followed between (host/face_follower.h); the same option
// in watch, enrol --video and serve --camera.
CLI::Option* addDetectEvery(CLI::App& app, long long& every, const std::string& defaultText);

// The part of the fitted frame that shows the picture (no black bars),
// with an even width and height as video encoders want.
cv::Rect pictureRegion(const zvehost::Letterbox& fitted);

// "zve-face: message" on stderr, on its own line even while a progress
// line is being redrawn on a terminal.
void note(const std::string& message);

// "1:05" for 65 seconds.
std::string clockTime(double seconds);

// Progress on stderr: a bar with frames done, frames per second and time
// left when the total is known, frames per second otherwise. On a terminal
// one line redrawn a few times a second; elsewhere a line every 5 seconds.
class Progress {
 public:
  explicit Progress(long total, bool quiet);
  // Counts time from now (after skipping to the part asked for).
  void restart();
  void update(long done);
  // The last state and a newline.
  void finish(long done);
  double elapsed() const;

 private:
  void print(long done, bool last);
  long total_;
  bool quiet_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_, lastPrint_;
};

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_VIDEO_COMMON_H
