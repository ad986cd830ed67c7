#include "base/verbosity.h"

#include <atomic>
#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

#include "host/people.h"
#ifdef ZVE_FACE_HOST_VIDEO
#include "host/video_source.h"
#endif

namespace zvecli {

namespace {

std::atomic<bool> gVerbose{true};

// Whether the user set the level of OpenCV's log: theirs is kept.
const bool kUserSetOpencvLevel = std::getenv("OPENCV_LOG_LEVEL") != nullptr;

}  // namespace

void setVerbose(bool shown) {
  gVerbose = shown;
  zvehost::showLibraryOutput(shown);
  // FFmpeg's lines go through the host's callback (host/video_source.h),
  // which also reads the picture sizes from them; a level the user set
  // leaves them to FFmpeg.
#ifdef ZVE_FACE_HOST_VIDEO
  zvehost::showFfmpegMessages(shown);
#endif
  if (!kUserSetOpencvLevel) {
    cv::utils::logging::setLogLevel(shown ? cv::utils::logging::LOG_LEVEL_WARNING
                                          : cv::utils::logging::LOG_LEVEL_ERROR);
  }
}

bool verbose() { return gVerbose; }

}  // namespace zvecli
