// Shared pieces of zve-face's commands: errors, output files, drawing.
#ifndef ZVE_FACE_BASE_COMMON_H
#define ZVE_FACE_BASE_COMMON_H

#include <array>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"

namespace zvecli {

// A mistake on the command line: the message, then the command's help (the
// whole usage when it carries none).
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message, std::string help = "")
      : std::runtime_error(message), help_(std::move(help)) {}
  const std::string& help() const { return help_; }

 private:
  std::string help_;
};

// "zve-face: error: message" on stderr.
void fail(const std::string& message);
// "[i+1/n] "
std::string progress(size_t i, size_t n);
// The loop of the commands that take pictures one by one (detect,
// identify): each picture is loaded in turn and handed to `each` with its
// index; one that cannot be read, or for which `each` throws HostError, is
// reported and the others are still done. Returns the exit status: 1, with
// "F of N pictures failed" on stderr, when some failed; 0 otherwise.
int eachPicture(const std::vector<std::string>& pictures,
                const std::function<void(size_t index, const std::string& path, const cv::Mat& picture)>& each);
// Parses a whole non-negative decimal integer up to INT_MAX, any label a
// folder may hold (new people get 0 to zvehost::kMaxLabel: enrolPerson says
// so for one above).
bool parseLabel(const std::string& s, int& label);

// The file name of path without folders and extension ("picture" if empty).
std::string baseName(const std::string& path);
// mkdir -p; throws HostError when dir cannot be made or is not a folder.
void makeDirs(const std::string& dir);

// Output names: DIR/<base>, with -2, -3 ... when two pictures share a base.
class OutputNames {
 public:
  explicit OutputNames(std::string dir) : dir_(std::move(dir)) {}
  std::string next(const std::string& picturePath);

 private:
  std::string dir_;
  std::set<std::string> used_;
};

// Whole-file writes; throw HostError on failure.
void writeText(const std::string& path, const std::string& text);
void writePng(const std::string& path, const cv::Mat& image);

// A box (left, top, right, bottom) with a caption above it (inside the
// picture when the box touches the top), sized for the picture.
void drawFace(cv::Mat& image, const std::array<int, 4>& b, const std::string& caption, const cv::Scalar& colour);
// The five facial points: eyes blue / red, nose yellow, mouth corners
// magenta / cyan (picture left first).
void drawLandmarks(cv::Mat& image, const zvehost::Landmarks& points);

}  // namespace zvecli

#endif  // ZVE_FACE_BASE_COMMON_H
