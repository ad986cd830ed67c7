#include "host/frame.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/files.h"

namespace zvehost {

cv::Mat loadPicture(const std::string& path) {
  std::string why;
  const long long size = readableFileSize(path, why);
  if (size < 0) throw HostError(path + ": cannot read the picture: " + why);
  if (size == 0) throw HostError(path + ": not an image (the file is empty)");
  cv::Mat picture;
  try {
    picture = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    throw HostError(path + ": not an image OpenCV can read (" + e.what() + ")");
  }
  if (picture.empty()) throw HostError(path + ": not an image (OpenCV cannot decode it)");
  if (picture.type() != CV_8UC3) throw HostError(path + ": unexpected pixel format after decoding");
  return picture;
}

Letterbox letterbox(const cv::Mat& picture) {
  Letterbox lb;
  lb.scale =
      std::min(static_cast<double>(kFrameWidth) / picture.cols, static_cast<double>(kFrameHeight) / picture.rows);
  const int w = std::clamp(static_cast<int>(std::lround(picture.cols * lb.scale)), 1, kFrameWidth);
  const int h = std::clamp(static_cast<int>(std::lround(picture.rows * lb.scale)), 1, kFrameHeight);
  lb.offsetX = (kFrameWidth - w) / 2;
  lb.offsetY = (kFrameHeight - h) / 2;
  lb.frame = cv::Mat::zeros(kFrameHeight, kFrameWidth, CV_8UC3);
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(w, h), 0, 0, lb.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  scaled.copyTo(lb.frame(cv::Rect(lb.offsetX, lb.offsetY, w, h)));
  return lb;
}

}  // namespace zvehost
