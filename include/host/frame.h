// Pictures in and out of the library's 640 x 480 BGR frame.
#ifndef ZVE_FACE_HOST_FRAME_H
#define ZVE_FACE_HOST_FRAME_H

#include <string>

#include <opencv2/core.hpp>

namespace zvehost {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

// Reads a picture as 8-bit BGR. Throws HostError for a missing file, a
// directory, or a file OpenCV cannot decode.
cv::Mat loadPicture(const std::string& path);

// A picture scaled to fit 640 x 480 (aspect kept) and centred on black.
struct Letterbox {
  cv::Mat frame;  // 480 x 640 CV_8UC3, continuous
  double scale;   // frame pixels per picture pixel
  int offsetX;    // frame column of picture column 0
  int offsetY;    // frame row of picture row 0

  // A frame point in the picture's own pixels, and back.
  cv::Point2d toPicture(const cv::Point2d& p) const { return {(p.x - offsetX) / scale, (p.y - offsetY) / scale}; }
  cv::Point2d toFrame(const cv::Point2d& p) const { return {p.x * scale + offsetX, p.y * scale + offsetY}; }
};
Letterbox letterbox(const cv::Mat& picture);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_FRAME_H
