#include "base/verbosity.h"

#include <atomic>
#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

#include "host/people.h"

namespace zvecli {

namespace {

std::atomic<bool> gVerbose{true};

// Whether the user set the level of FFmpeg's or OpenCV's log: theirs is kept.
const bool kUserSetFfmpegLevel = std::getenv("OPENCV_FFMPEG_LOGLEVEL") != nullptr;
const bool kUserSetOpencvLevel = std::getenv("OPENCV_LOG_LEVEL") != nullptr;

}  // namespace

void setVerbose(bool shown) {
  gVerbose = shown;
  zvehost::showLibraryOutput(shown);
  if (!kUserSetFfmpegLevel) {
    // OpenCV reads this each time it opens a source with FFmpeg: -8 is
    // FFmpeg's quiet level; unset, OpenCV shows FFmpeg's errors.
    if (shown) {
      unsetenv("OPENCV_FFMPEG_LOGLEVEL");
    } else {
      setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
    }
  }
  if (!kUserSetOpencvLevel) {
    cv::utils::logging::setLogLevel(shown ? cv::utils::logging::LOG_LEVEL_WARNING
                                          : cv::utils::logging::LOG_LEVEL_ERROR);
  }
}

bool verbose() { return gVerbose; }

}  // namespace zvecli
