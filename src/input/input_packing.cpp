#include "input/input_packing.h"

#include <cstddef>

#include <opencv2/imgproc.hpp>

namespace zve {

void SwapAxes02(const float* in, float* out, int d0, int d1, int d2) {
  if (in == nullptr || out == nullptr || d0 <= 0 || d1 <= 0 || d2 <= 0) return;
  const size_t s0 = static_cast<size_t>(d0), s1 = static_cast<size_t>(d1), s2 = static_cast<size_t>(d2);
  for (size_t i = 0; i < s0; ++i) {
    for (size_t j = 0; j < s1; ++j) {
      const float* src = in + (i * s1 + j) * s2;
      float* dst = out + j * s0 + i;
      for (size_t k = 0; k < s2; ++k) dst[k * s0 * s1] = src[k];
    }
  }
}

std::vector<float> PackPlanar(const cv::Mat& image) {
  const int W = image.cols;
  const int H = image.rows;
  const size_t n = 3 * static_cast<size_t>(W) * static_cast<size_t>(H);
  // Every byte value packs to the same float: table it once per call.
  float table[256];
  for (int b = 0; b < 256; ++b) table[b] = PixelValue(static_cast<unsigned char>(b));
  // The rows as they are ([H, W, 3]), then the first and last axes swapped.
  std::vector<float> values(n);
  std::vector<float> packed(n);
  const size_t row_bytes = 3 * static_cast<size_t>(W);
  for (int y = 0; y < H; ++y) {
    const unsigned char* src = image.ptr<unsigned char>(y);
    float* dst = values.data() + static_cast<size_t>(y) * row_bytes;
    for (size_t k = 0; k < row_bytes; ++k) dst[k] = table[src[k]];
  }
  SwapAxes02(values.data(), packed.data(), H, W, 3);
  return packed;
}

cv::Mat ToInputSize(const cv::Mat& image, int W, int H) {
  if (image.cols == W && image.rows == H) return image;
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(W, H), 0, 0, cv::INTER_NEAREST);
  return resized;
}

}  // namespace zve
