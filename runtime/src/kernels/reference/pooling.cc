#include "kernels/reference/pooling.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tflite {
namespace rt {
namespace reference {
namespace {

// Calls reduce(acc, value) over the clipped window of each output element
// and stores finish(acc, count).
// Long on purpose: the reference is the plain loop nest, one loop per axis,
// kept whole so that it can be checked by eye.
template <typename Init, typename Reduce, typename Finish>
// NOLINTNEXTLINE(readability-function-size)
void Pool(const WindowShape& s, const float* input, float* output, Init init, Reduce reduce, Finish finish) {
  for (int b = 0; b < s.batch; ++b) {
    for (int y = 0; y < s.out_h; ++y) {
      const PoolSpan rows = PoolSpanAt(y, s.stride_h, s.pad_top, s.kernel_h, s.in_h);
      const int y0 = rows.begin, y1 = rows.end;
      for (int x = 0; x < s.out_w; ++x) {
        const PoolSpan cols = PoolSpanAt(x, s.stride_w, s.pad_left, s.kernel_w, s.in_w);
        const int x0 = cols.begin, x1 = cols.end;
        float* out = output + ((static_cast<size_t>(b) * s.out_h + y) * s.out_w + x) * s.out_c;
        const int count = std::max(y1 - y0, 0) * std::max(x1 - x0, 0);
        for (int c = 0; c < s.out_c; ++c) {
          float acc = init();
          for (int iy = y0; iy < y1; ++iy) {
            for (int ix = x0; ix < x1; ++ix) {
              acc = reduce(acc, input[((static_cast<size_t>(b) * s.in_h + iy) * s.in_w + ix) * s.in_c + c]);
            }
          }
          out[c] = Clamp(finish(acc, count), s.act);
        }
      }
    }
  }
}

}  // namespace

void MaxPool2D(const WindowShape& s, const float* input, float* output) {
  Pool(
      s, input, output, [] { return -std::numeric_limits<float>::infinity(); },
      [](float acc, float v) { return v > acc ? v : acc; },
      [](float acc, int count) { return count > 0 ? acc : 0.0f; });
}

void AveragePool2D(const WindowShape& s, const float* input, float* output) {
  Pool(
      s, input, output, [] { return 0.0f; }, [](float acc, float v) { return acc + v; },
      [](float acc, int count) { return count > 0 ? acc / static_cast<float>(count) : 0.0f; });
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite
