#include "kernels/reference/depthwise_conv.h"

#include <cstddef>

namespace tflite {
namespace rt {
namespace reference {

// Long on purpose: the reference is the plain loop nest, one loop per axis,
// kept whole so that it can be checked by eye.
// NOLINTNEXTLINE(readability-function-size)
void DepthwiseConv2D(const WindowShape& s, const float* input, const float* filter, const float* bias, float* output) {
  const int multiplier = s.in_c > 0 ? s.out_c / s.in_c : 0;
  for (int b = 0; b < s.batch; ++b) {
    for (int y = 0; y < s.out_h; ++y) {
      for (int x = 0; x < s.out_w; ++x) {
        float* out = output + ((static_cast<size_t>(b) * s.out_h + y) * s.out_w + x) * s.out_c;
        for (int o = 0; o < s.out_c; ++o) {
          const int i = o / multiplier;
          float acc = bias != nullptr ? bias[o] : 0.0f;
          for (int ky = 0; ky < s.kernel_h; ++ky) {
            const int iy = y * s.stride_h - s.pad_top + ky * s.dilation_h;
            if (iy < 0 || iy >= s.in_h) continue;
            for (int kx = 0; kx < s.kernel_w; ++kx) {
              const int ix = x * s.stride_w - s.pad_left + kx * s.dilation_w;
              if (ix < 0 || ix >= s.in_w) continue;
              const float v = input[((static_cast<size_t>(b) * s.in_h + iy) * s.in_w + ix) * s.in_c + i];
              acc += v * filter[(static_cast<size_t>(ky) * s.kernel_w + kx) * s.out_c + o];
            }
          }
          out[o] = Clamp(acc, s.act);
        }
      }
    }
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite
