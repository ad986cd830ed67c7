#include "base/common.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/files.h"

namespace zvecli {

using zvehost::HostError;
using zvehost::kLandmarks;
using zvehost::Landmarks;

void fail(const std::string& message) { std::cerr << "zve-face: error: " << message << "\n"; }

std::string progress(size_t i, size_t n) { return "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] "; }

int eachPicture(const std::vector<std::string>& pictures,
                const std::function<void(size_t index, const std::string& path, const cv::Mat& picture)>& each) {
  int failures = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    try {
      each(i, pictures[i], zvehost::loadPicture(pictures[i]));
    } catch (const zvehost::HostError& e) {
      fail(e.what());
      ++failures;
    }
  }
  if (failures == 0) return 0;
  fail(std::to_string(failures) + " of " + std::to_string(pictures.size()) + " pictures failed");
  return 1;
}

// Parses a whole non-negative decimal integer up to INT_MAX.
bool parseLabel(const std::string& s, int& label) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const long long value = std::atoll(s.c_str());
  if (value > INT_MAX) return false;
  label = static_cast<int>(value);
  return true;
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "picture" : name;
}

void makeDirs(const std::string& dir) {
  std::string partial;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      throw HostError("cannot create the output folder " + dir + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw HostError("the output path " + dir + " is not a folder");
  }
}

std::string OutputNames::next(const std::string& picturePath) {
  const std::string base = baseName(picturePath);
  std::string name = base;
  for (int n = 2; used_.count(name); ++n) name = base + "-" + std::to_string(n);
  used_.insert(name);
  return dir_ + "/" + name;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw HostError(path + ": cannot write");
}

void writePng(const std::string& path, const cv::Mat& image) {
  bool ok = false;
  try {
    ok = cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    throw HostError(path + ": cannot write the picture (" + e.what() + ")");
  }
  if (!ok) throw HostError(path + ": cannot write the picture");
}

// Draws a box and a caption above it (inside the picture when the box
// touches the top), sized for the picture.
void drawFace(cv::Mat& image, const std::array<int, 4>& b, const std::string& caption, const cv::Scalar& colour) {
  const int thick = std::max(2, static_cast<int>(std::lround(std::max(image.cols, image.rows) / 400.0)));
  cv::rectangle(image, cv::Point(b[0], b[1]), cv::Point(b[2], b[3]), colour, thick, cv::LINE_AA);
  if (caption.empty()) return;
  const double fontScale = std::max(0.5, std::max(image.cols, image.rows) / 1400.0);
  const int fontThick = std::max(1, thick / 2);
  int baseline = 0;
  const cv::Size text = cv::getTextSize(caption, cv::FONT_HERSHEY_SIMPLEX, fontScale, fontThick, &baseline);
  int x = std::clamp(b[0], 0, std::max(0, image.cols - text.width - 4));
  int y = b[1] - thick - 4;
  if (y - text.height - baseline < 0) y = std::min(image.rows - baseline - 2, b[1] + text.height + thick + 4);
  cv::rectangle(image, cv::Point(x, y - text.height - 4), cv::Point(x + text.width + 4, y + baseline), colour,
                cv::FILLED);
  cv::putText(image, caption, cv::Point(x + 2, y - 2), cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar(0, 0, 0),
              fontThick, cv::LINE_AA);
}

// The five facial points: eyes blue / red, nose yellow, mouth corners
// magenta / cyan (picture left first).
void drawLandmarks(cv::Mat& image, const Landmarks& points) {
  static const cv::Scalar colours[kLandmarks] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
  const int radius = std::max(2, static_cast<int>(std::lround(std::max(image.cols, image.rows) / 250.0)));
  for (int k = 0; k < kLandmarks; ++k) {
    if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) continue;
    if (std::fabs(points[k].x) > 1e6 || std::fabs(points[k].y) > 1e6) continue;
    cv::circle(image, cv::Point(static_cast<int>(std::lround(points[k].x)), static_cast<int>(std::lround(points[k].y))),
               radius, colours[k], cv::FILLED, cv::LINE_AA);
  }
}

}  // namespace zvecli
