#include "video/video_common.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/common.h"
#include "base/options.h"
#include "host/files.h"
#include "host/folder.h"

namespace zvecli {

CLI::Option* addDetectEvery(CLI::App& app, long long& every, const std::string& defaultText) {
  return addWhole(
             app, "--detect-every", every, 1, 1000,
             "the full detection cascade every N frames, each face followed between (default " +
                 (defaultText.rfind("1:", 0) == 0 ? defaultText : defaultText + "; 1: the cascade on every frame") +
                 ")")
      ->type_name("N");
}

std::atomic<bool> gStopRequested{false};

namespace {

extern "C" void onStopSignal(int signal) {
  if (gStopRequested.load()) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  gStopRequested.store(true);
}

}  // namespace

void installStopHandler() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  const size_t slash = path_.find_last_of('/');
  const size_t dot = path_.find_last_of('.');
  // A dot that starts the file's name (".hidden") begins no extension.
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (dot != std::string::npos && dot > nameStart) {
    temporary_ = path_.substr(0, dot) + ".part" + path_.substr(dot);
  } else {
    temporary_ = path_ + ".part";
  }
}

PendingFile::~PendingFile() {
  if (!committed_) std::remove(temporary_.c_str());
}

void PendingFile::commit() {
  zvehost::commitReplacement(temporary_, path_);
  committed_ = true;
}

cv::Rect pictureRegion(const zvehost::Letterbox& fitted) {
  const int w = (zvehost::kFrameWidth - 2 * fitted.offsetX) & ~1;
  const int h = (zvehost::kFrameHeight - 2 * fitted.offsetY) & ~1;
  return cv::Rect(fitted.offsetX, fitted.offsetY, std::max(2, w), std::max(2, h));
}

void note(const std::string& message) {
  if (isatty(STDERR_FILENO)) std::cerr << "\r\033[K";
  std::cerr << "zve-face: " << message << std::endl;
}

std::string clockTime(double seconds) {
  if (!(seconds >= 0) || seconds > 1e7) return "?";
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

Progress::Progress(long total, bool quiet)
    : total_(total),
      quiet_(quiet),
      terminal_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      lastPrint_(start_) {}

void Progress::restart() { start_ = lastPrint_ = std::chrono::steady_clock::now(); }

double Progress::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(long done) {
  if (quiet_) return;
  const auto now = std::chrono::steady_clock::now();
  const double since = std::chrono::duration<double>(now - lastPrint_).count();
  if (since < (terminal_ ? 0.25 : 5.0)) return;
  lastPrint_ = now;
  print(done, false);
}

void Progress::finish(long done) {
  if (!quiet_) print(done, true);
}

void Progress::print(long done, bool last) {
  const double t = elapsed();
  const double fps = t > 0 ? done / t : 0;
  std::ostringstream line;
  line.setf(std::ios::fixed);
  line.precision(1);
  if (total_ > 0) {
    const double part = std::min(1.0, static_cast<double>(done) / total_);
    const int width = 24, filled = static_cast<int>(std::lround(part * width));
    line << "[" << std::string(filled, '#') << std::string(width - filled, '-') << "] " << done << "/" << total_
         << " frames  " << fps << " fps  "
         << (last ? clockTime(t) + " taken" : clockTime(fps > 0 ? (total_ - done) / fps : -1) + " left");
  } else {
    line << done << " frames  " << fps << " fps  " << clockTime(t);
  }
  if (terminal_) std::cerr << "\r" << line.str() << "\033[K" << (last ? "\n" : "") << std::flush;
  else std::cerr << line.str() << std::endl;
}

}  // namespace zvecli
