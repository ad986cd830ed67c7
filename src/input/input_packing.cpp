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
  const size_t W = static_cast<size_t>(image.cols), H = static_cast<size_t>(image.rows);
  const size_t plane = W * H;
  // Every byte value packs to the same float: table it once per call.
  float table[256];
  for (int b = 0; b < 256; ++b) table[b] = PixelValue(static_cast<unsigned char>(b));
  // Column by column, reading down each column, so that every plane is
  // written in order.
  std::vector<float> packed(3 * plane);
  const size_t step = image.step[0];
  for (size_t x = 0; x < W; ++x) {
    const unsigned char* src = image.data + 3 * x;
    float* channel0 = packed.data() + x * H;
    float* channel1 = channel0 + plane;
    float* channel2 = channel1 + plane;
    for (size_t y = 0; y < H; ++y, src += step) {
      channel0[y] = table[src[0]];
      channel1[y] = table[src[1]];
      channel2[y] = table[src[2]];
    }
  }
  return packed;
}

cv::Mat ToInputSize(const cv::Mat& image, int W, int H) {
  if (image.cols == W && image.rows == H) return image;
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(W, H), 0, 0, cv::INTER_NEAREST);
  return resized;
}

}  // namespace zve
