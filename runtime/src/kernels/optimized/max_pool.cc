#include "kernels/optimized/max_pool.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__aarch64__) && defined(__ARM_NEON)
#define ZVE_MAX_POOL_NEON 1
#include <arm_neon.h>
#endif

namespace tflite {
namespace rt {
namespace optimized {

#if defined(ZVE_MAX_POOL_NEON)

namespace {

// The maximum of four channels over the window's rows [y0, y1) and columns
// [x0, x1), each starting at `first` (a pixel's channel c), `row` values
// apart, `pixel` values apart.
inline float32x4_t WindowMax(const float* first, size_t row, size_t pixel, int rows, int cols) {
  float32x4_t acc = vld1q_f32(first);
  for (int r = 0; r < rows; ++r, first += row) {
    const float* p = first;
    for (int k = 0; k < cols; ++k, p += pixel) acc = vmaxq_f32(acc, vld1q_f32(p));
  }
  return acc;
}

inline float32x4_t ClampLanes(float32x4_t v, float32x4_t lo, float32x4_t hi) { return vminq_f32(vmaxq_f32(v, lo), hi); }

// WindowMax for a whole K x K window, unrolled.
template <int K>
inline float32x4_t SquareMax(const float* first, size_t row, size_t pixel) {
  float32x4_t acc = vld1q_f32(first);
#pragma GCC unroll 3
  for (int r = 0; r < K; ++r) {
#pragma GCC unroll 3
    for (int k = r == 0 ? 1 : 0; k < K; ++k) acc = vmaxq_f32(acc, vld1q_f32(first + r * row + k * pixel));
  }
  return acc;
}

// FMAX and FMIN on one value: NaN if either is NaN, +0 over -0.
inline float MaxOne(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline float MinOne(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// One output pixel's channel groups (see MaxPool2D); K > 0 when the window
// is a whole K x K square.
template <int K>
inline void PixelGroups(const float* corner, size_t row, size_t pixel, int rows, int cols, int C, int groups,
                        bool clamp, float32x4_t lo, float32x4_t hi, float* out) {
  for (int g = 0; g < groups; ++g) {
    const int c = std::min(4 * g, C - 4);
    float32x4_t m = K > 0 ? SquareMax<K>(corner + c, row, pixel) : WindowMax(corner + c, row, pixel, rows, cols);
    if (clamp) m = ClampLanes(m, lo, hi);
    vst1q_f32(out + c, m);
  }
}

// `count` pixels in a row whose K x K windows lie inside the image, the
// first at `corner`, the next `column_step` values on: one channel group
// at a time across the run, so that each window takes its loads, maxima
// and store alone.
template <int K>
inline void InsideRun(const float* corner, size_t row, size_t pixel, size_t column_step, int count, int C, int groups,
                      bool clamp, float32x4_t lo, float32x4_t hi, float* out) {
  for (int g = 0; g < groups; ++g) {
    const int c = std::min(4 * g, C - 4);
    const float* window = corner + c;
    float* o = out + c;
    for (int i = 0; i < count; ++i, window += column_step, o += pixel) {
      float32x4_t m = SquareMax<K>(window, row, pixel);
      if (clamp) m = ClampLanes(m, lo, hi);
      vst1q_f32(o, m);
    }
  }
}

// Output columns [begin, end) whose windows lie wholly inside the row.
struct InsideColumns {
  int begin, end;
};

inline InsideColumns ColumnsInside(const WindowShape& s) {
  const int begin = std::min((s.pad_left + s.stride_w - 1) / s.stride_w, s.out_w);
  const int room = s.in_w - s.kernel_w + s.pad_left;  // last origin + pad that fits
  const int end = room < 0 ? 0 : std::min(room / s.stride_w + 1, s.out_w);
  return {begin, std::max(begin, end)};
}

}  // namespace

bool MaxPoolSupported() { return true; }

void MaxPool2D(const WindowShape& s, const float* input, float* output) {
  const int C = s.in_c;
  const size_t pixel = static_cast<size_t>(C), row = static_cast<size_t>(s.in_w) * C;
  const bool clamp = HasRange(s.act);
  const float32x4_t lo = vdupq_n_f32(s.act.min), hi = vdupq_n_f32(s.act.max);
  // Channel groups of four; with four or more channels the last group is
  // the last four (overlapping the one before when C is no multiple of 4:
  // those lanes are computed twice, to the same values).
  const int groups = C >= 4 ? (C + 3) / 4 : 0;
  // Square 2 x 2 and 3 x 3 windows wholly inside the image run with no
  // per-pixel clipping: the networks' pools, away from the borders.
  const int square = s.kernel_h == s.kernel_w && (s.kernel_h == 2 || s.kernel_h == 3) && C >= 4 ? s.kernel_h : 0;
  const InsideColumns inside = square > 0 ? ColumnsInside(s) : InsideColumns{s.out_w, s.out_w};
  const size_t column_step = static_cast<size_t>(s.stride_w) * pixel;
  for (int b = 0; b < s.batch; ++b) {
    const float* image = input + static_cast<size_t>(b) * s.in_h * row;
    for (int y = 0; y < s.out_h; ++y) {
      const PoolSpan ys = PoolSpanAt(y, s.stride_h, s.pad_top, s.kernel_h, s.in_h);
      float* out_row = output + (static_cast<size_t>(b) * s.out_h + y) * s.out_w * pixel;
      // Any window, clipped to the image.
      const auto any_pixel = [&](int x) {
        const PoolSpan xs = PoolSpanAt(x, s.stride_w, s.pad_left, s.kernel_w, s.in_w);
        float* out = out_row + static_cast<size_t>(x) * pixel;
        const int y0 = ys.begin, x0 = xs.begin, rows = ys.end - y0, cols = xs.end - x0;
        if (rows <= 0 || cols <= 0) {
          // No input under the window: 0, clamped (as the reference has it).
          for (int c = 0; c < C; ++c) out[c] = std::min(std::max(0.0f, s.act.min), s.act.max);
          return;
        }
        const float* corner = image + static_cast<size_t>(y0) * row + static_cast<size_t>(x0) * pixel;
        if (rows == 2 && cols == 2) {
          PixelGroups<2>(corner, row, pixel, rows, cols, C, groups, clamp, lo, hi, out);
        } else if (rows == 3 && cols == 3) {
          PixelGroups<3>(corner, row, pixel, rows, cols, C, groups, clamp, lo, hi, out);
        } else {
          PixelGroups<0>(corner, row, pixel, rows, cols, C, groups, clamp, lo, hi, out);
        }
        for (int c = 4 * groups; c < C; ++c) {  // fewer than four channels
          float acc = corner[c];
          for (int iy = 0; iy < rows; ++iy)
            for (int ix = 0; ix < cols; ++ix)
              acc = MaxOne(acc, corner[static_cast<size_t>(iy) * row + static_cast<size_t>(ix) * pixel + c]);
          out[c] = clamp ? MinOne(MaxOne(acc, s.act.min), s.act.max) : acc;
        }
      };
      int x = 0;
      if (square > 0 && ys.end - ys.begin == square) {
        for (; x < inside.begin; ++x) any_pixel(x);
        if (x < inside.end) {
          const float* corner =
              image + static_cast<size_t>(ys.begin) * row + static_cast<size_t>(x * s.stride_w - s.pad_left) * pixel;
          float* out = out_row + static_cast<size_t>(x) * pixel;
          if (square == 2) {
            InsideRun<2>(corner, row, pixel, column_step, inside.end - x, C, groups, clamp, lo, hi, out);
          } else {
            InsideRun<3>(corner, row, pixel, column_step, inside.end - x, C, groups, clamp, lo, hi, out);
          }
        }
        x = inside.end;
      }
      for (; x < s.out_w; ++x) any_pixel(x);
    }
  }
}

#else

bool MaxPoolSupported() { return false; }
void MaxPool2D(const WindowShape&, const float*, float*) {}

#endif

}  // namespace optimized
}  // namespace rt
}  // namespace tflite
