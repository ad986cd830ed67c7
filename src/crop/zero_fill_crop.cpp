#include "crop/zero_fill_crop.h"

#include <algorithm>
#include <cstdint>

#include "geometry/box_geometry.h"
#include "networks/network_set.h"

namespace zve {

cv::Mat CropAndPaste(const cv::Mat& image, int srcX, int srcY, int dstX, int dstY, int cropWidth, int cropHeight,
                     int canvasWidth, int canvasHeight) {
  if (canvasWidth <= 0 || canvasHeight <= 0) return cv::Mat();
  cv::Mat canvas = cv::Mat::zeros(canvasHeight, canvasWidth, CV_8UC3);
  if (image.empty() || image.type() != CV_8UC3 || image.dims != 2) return canvas;

  // Clip the rectangle to both images at once, shifting source and
  // destination together so that every pasted pixel still lands where it
  // would without clipping. 64-bit arithmetic: the arguments are untested.
  int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, cw = cropWidth, ch = cropHeight;
  auto clip_start = [](int64_t& a, int64_t& b, int64_t& len) {
    const int64_t cut = std::max<int64_t>({0, -a, -b});
    a += cut;
    b += cut;
    len -= cut;
  };
  clip_start(sx, dx, cw);
  clip_start(sy, dy, ch);
  cw = std::min({cw, static_cast<int64_t>(image.cols) - sx, static_cast<int64_t>(canvasWidth) - dx});
  ch = std::min({ch, static_cast<int64_t>(image.rows) - sy, static_cast<int64_t>(canvasHeight) - dy});
  if (cw <= 0 || ch <= 0) return canvas;

  const cv::Rect src(static_cast<int>(sx), static_cast<int>(sy), static_cast<int>(cw), static_cast<int>(ch));
  const cv::Rect dst(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(cw), static_cast<int>(ch));
  cv::Mat target = canvas(dst);
  image(src).copyTo(target);
  return canvas;
}

bool CropCandidate(const cv::Mat& rgb, const FACE_BOUNDINGBOX& b, int extra, cv::Mat* canvas) {
  const pad_info pad = ClipToFrame(b, kFrameWidth, kFrameHeight);
  const int srcX = static_cast<int>(pad.src_x);
  const int srcY = static_cast<int>(pad.src_y);
  const int dstX = static_cast<int>(pad.dst_x);
  const int dstY = static_cast<int>(pad.dst_y);
  const int cropWidth = static_cast<int>(pad.src_x_end - pad.src_x + 1.0f);
  const int cropHeight = static_cast<int>(pad.src_y_end - pad.src_y + 1.0f);
  const int canvasWidth = static_cast<int>(pad.box_w + static_cast<float>(extra));
  const int canvasHeight = static_cast<int>(pad.box_h + static_cast<float>(extra));
  if (cropWidth < 1 || cropHeight < 1 || srcX < 0 || srcY < 0 || srcX + cropWidth > rgb.cols ||
      srcY + cropHeight > rgb.rows || dstX < 0 || dstY < 0 || dstX + cropWidth > canvasWidth ||
      dstY + cropHeight > canvasHeight)
    return false;
  *canvas = CropAndPaste(rgb, srcX, srcY, dstX, dstY, cropWidth, cropHeight, canvasWidth, canvasHeight);
  return true;
}

}  // namespace zve
