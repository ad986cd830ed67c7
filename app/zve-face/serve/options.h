// The options of zve-face serve (on the commands' shared CLI11 helpers), and
// the limits they set.
#ifndef ZVE_FACE_SERVE_OPTIONS_H
#define ZVE_FACE_SERVE_OPTIONS_H

#include <cstddef>
#include <optional>
#include <string>

#include "host/embedder.h"
#include "host/face_follower.h"
#include "host/recognition.h"
#include "site/serve_site.h"

namespace zveserve {

struct ServeOptions {
  std::string bind = "127.0.0.1";
  int port = 8080;
  std::optional<std::string> token;
  std::string camera;
  int detectEvery = zvehost::kDefaultDetectEvery;  // the camera's faces: the full cascade every N frames
  size_t queue = 4;
  size_t maxUploadBytes = 8u << 20;
  long long maxPixels = 24000000;
  size_t perAddress = 16;  // open connections per client address
  zvehost::DecisionThresholds thresholds = zvehost::workingThresholds();
  zvehost::CropMode crop = zvehost::CropMode::kAligned;
  zvesite::ServeSiteOptions site;  // --mqtt and its options, --gallery-sync
  long long keepVisitors = 7;      // --keep-visitors DAYS: the camera's sightings (0 keeps none)
};

// Parses argv[first..argc) (the options after "serve"); the token may also
// come from ZVE_FACE_TOKEN. False when --help was asked for (the help is
// printed then). Throws zvecli::UsageError.
bool parseServeOptions(int argc, char** argv, int first, ServeOptions& options);

// At least 8 characters, no white space.
bool usableToken(const std::string& token);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_OPTIONS_H
