// The x86-64 tiles of DirectConv: AVX2 and FMA, blocks of 16 output
// channels (8 when out_c <= 8). See conv_direct_tiles.h for the contract.
#include "kernels/optimized/conv_direct_tiles.h"

#if defined(ZVE_DIRECT_CONV_X86)

#include <immintrin.h>

#include <algorithm>

namespace tflite {
namespace rt {
namespace optimized {
namespace tiles {
namespace {

#define ZVE_AVX2 __attribute__((target("avx2,fma")))

// Clamps (keeping NaN) and stores the first `count` (1..8) lanes.
ZVE_AVX2 inline void Store8(float* out, __m256 v, __m256 vmin, __m256 vmax, int count) {
  v = _mm256_min_ps(vmax, _mm256_max_ps(vmin, v));
  if (count >= 8) {
    _mm256_storeu_ps(out, v);
  } else {
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(out, mask, v);
  }
}

// As Store8 for 16 lanes, `count` 1..16.
ZVE_AVX2 inline void Store16(float* out, __m256 lo, __m256 hi, __m256 vmin, __m256 vmax, int count) {
  Store8(out, lo, vmin, vmax, count);
  if (count > 8) Store8(out + 8, hi, vmin, vmax, count - 8);
}

// One output pixel of any position: the window clipped to the image.
// Long on purpose: a kernel: the clipped window's loops and the channel blocks
// in one body, so the compiler keeps the accumulators in registers.
// NOLINTNEXTLINE(readability-function-size)
ZVE_AVX2 void PixelAvx2(const Packed& p, const float* image, int y, int x, float* out_pixel) {
  const WindowShape& s = p.s;
  const __m256 vmin = _mm256_set1_ps(s.act.min), vmax = _mm256_set1_ps(s.act.max);
  const int L = p.lanes;
  const size_t block_size = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c * L;
  const InsideTaps t = TapsInside(s, y, x);
  for (int b = 0; b < p.blocks; ++b) {
    __m256 lo = _mm256_loadu_ps(p.bias + b * L);
    __m256 hi = L == 16 ? _mm256_loadu_ps(p.bias + b * L + 8) : _mm256_setzero_ps();
    const float* wb = p.weights + block_size * static_cast<size_t>(b);
    for (int ky = t.ky_begin; ky < t.ky_end; ++ky) {
      const int iy = t.iy0 + ky * s.dilation_h;
      for (int kx = t.kx_begin; kx < t.kx_end; ++kx) {
        const int ix = t.ix0 + kx * s.dilation_w;
        const float* in = image + (static_cast<size_t>(iy) * s.in_w + ix) * s.in_c;
        const float* w = wb + (static_cast<size_t>(ky) * s.kernel_w + kx) * s.in_c * L;
        if (L == 16) {
          for (int c = 0; c < s.in_c; ++c, w += 16) {
            const __m256 v = _mm256_broadcast_ss(in + c);
            lo = _mm256_fmadd_ps(v, _mm256_loadu_ps(w), lo);
            hi = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + 8), hi);
          }
        } else {
          for (int c = 0; c < s.in_c; ++c, w += 8)
            lo = _mm256_fmadd_ps(_mm256_broadcast_ss(in + c), _mm256_loadu_ps(w), lo);
        }
      }
    }
    const int count = std::min(L, s.out_c - b * L);
    if (L == 16) {
      Store16(out_pixel + b * 16, lo, hi, vmin, vmax, count);
    } else {
      Store8(out_pixel + b * 8, lo, vmin, vmax, count);
    }
  }
}

// A piece of a span, 16-channel blocks, six pixels at a time: 6 x 16
// accumulators stay in registers (12 of the 16 vector registers, enough
// independent FMAs to cover their latency). Block-major, so one block's
// packed weights stay in L1 across the piece.
// Long on purpose: a kernel: the tile's accumulators live across the whole
// window, in one body.
template <int kPixels>
// NOLINTNEXTLINE(readability-function-size)
ZVE_AVX2 void InteriorPiece16(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                              const size_t* out_offsets, int pixels) {
  const WindowShape& s = p.s;
  const __m256 vmin = _mm256_set1_ps(s.act.min), vmax = _mm256_set1_ps(s.act.max);
  const size_t block_size = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c * 16;
  const TapGeometry g = Taps(s);
  for (int b = 0; b < p.blocks; ++b) {
    const __m256 b_lo = _mm256_loadu_ps(p.bias + b * 16), b_hi = _mm256_loadu_ps(p.bias + b * 16 + 8);
    const float* wb = p.weights + block_size * static_cast<size_t>(b);
    const int count = std::min(16, s.out_c - b * 16);
    for (int done = 0; done < pixels; done += kPixels) {
      const int n = std::min(kPixels, pixels - done);
      const size_t* in_off = in_offsets + done;
      const size_t* out_off = out_offsets + done;
      __m256 a0 = b_lo, a1 = b_hi, a2 = b_lo, a3 = b_hi, a4 = b_lo, a5 = b_hi;
      __m256 a6 = b_lo, a7 = b_hi, a8 = b_lo, a9 = b_hi, a10 = b_lo, a11 = b_hi;
      const float* w = wb;
      for (int ky = 0; ky < s.kernel_h; ++ky) {
        const size_t row = static_cast<size_t>(ky) * s.dilation_h * g.row_stride;
        for (int r = 0; r < g.runs; ++r) {
          const size_t off = row + static_cast<size_t>(r) * g.run_step;
          const float* p0 = image + in_off[0] + off;
          const float* p1 = image + in_off[1] + off;
          const float* p2 = image + in_off[2] + off;
          const float* p3 = image + in_off[3] + off;
          const float* p4 = image + in_off[kPixels > 4 ? 4 : 0] + off;
          const float* p5 = image + in_off[kPixels > 4 ? 5 : 0] + off;
          for (int k = 0; k < g.run_length; ++k, w += 16) {
            const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
            __m256 v = _mm256_broadcast_ss(p0 + k);
            a0 = _mm256_fmadd_ps(v, w0, a0);
            a1 = _mm256_fmadd_ps(v, w1, a1);
            v = _mm256_broadcast_ss(p1 + k);
            a2 = _mm256_fmadd_ps(v, w0, a2);
            a3 = _mm256_fmadd_ps(v, w1, a3);
            v = _mm256_broadcast_ss(p2 + k);
            a4 = _mm256_fmadd_ps(v, w0, a4);
            a5 = _mm256_fmadd_ps(v, w1, a5);
            v = _mm256_broadcast_ss(p3 + k);
            a6 = _mm256_fmadd_ps(v, w0, a6);
            a7 = _mm256_fmadd_ps(v, w1, a7);
            if (kPixels > 4) {
              v = _mm256_broadcast_ss(p4 + k);
              a8 = _mm256_fmadd_ps(v, w0, a8);
              a9 = _mm256_fmadd_ps(v, w1, a9);
              v = _mm256_broadcast_ss(p5 + k);
              a10 = _mm256_fmadd_ps(v, w0, a10);
              a11 = _mm256_fmadd_ps(v, w1, a11);
            }
          }
        }
      }
      float* o = out_image + b * 16;
      Store16(o + out_off[0], a0, a1, vmin, vmax, count);
      if (n > 1) Store16(o + out_off[1], a2, a3, vmin, vmax, count);
      if (n > 2) Store16(o + out_off[2], a4, a5, vmin, vmax, count);
      if (n > 3) Store16(o + out_off[3], a6, a7, vmin, vmax, count);
      if (kPixels > 4 && n > 4) Store16(o + out_off[4], a8, a9, vmin, vmax, count);
      if (kPixels > 4 && n > 5) Store16(o + out_off[5], a10, a11, vmin, vmax, count);
    }
  }
}

// As InteriorPiece16 for at most 8 output channels: eight pixels at a time.
ZVE_AVX2 void InteriorPiece8(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                             const size_t* out_offsets, int pixels) {
  const WindowShape& s = p.s;
  const __m256 vmin = _mm256_set1_ps(s.act.min), vmax = _mm256_set1_ps(s.act.max);
  const TapGeometry g = Taps(s);
  const __m256 bias = _mm256_loadu_ps(p.bias);
  const int count = s.out_c;
  for (int done = 0; done < pixels; done += 8) {
    const int n = std::min(8, pixels - done);
    const size_t* in_off = in_offsets + done;
    const size_t* out_off = out_offsets + done;
    __m256 a0 = bias, a1 = bias, a2 = bias, a3 = bias, a4 = bias, a5 = bias, a6 = bias, a7 = bias;
    const float* w = p.weights;
    for (int ky = 0; ky < s.kernel_h; ++ky) {
      const size_t row = static_cast<size_t>(ky) * s.dilation_h * g.row_stride;
      for (int r = 0; r < g.runs; ++r) {
        const float* base = image + row + static_cast<size_t>(r) * g.run_step;
        const float* p0 = base + in_off[0];
        const float* p1 = base + in_off[1];
        const float* p2 = base + in_off[2];
        const float* p3 = base + in_off[3];
        const float* p4 = base + in_off[4];
        const float* p5 = base + in_off[5];
        const float* p6 = base + in_off[6];
        const float* p7 = base + in_off[7];
        for (int k = 0; k < g.run_length; ++k, w += 8) {
          const __m256 w0 = _mm256_loadu_ps(w);
          a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + k), w0, a0);
          a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + k), w0, a1);
          a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(p2 + k), w0, a2);
          a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(p3 + k), w0, a3);
          a4 = _mm256_fmadd_ps(_mm256_broadcast_ss(p4 + k), w0, a4);
          a5 = _mm256_fmadd_ps(_mm256_broadcast_ss(p5 + k), w0, a5);
          a6 = _mm256_fmadd_ps(_mm256_broadcast_ss(p6 + k), w0, a6);
          a7 = _mm256_fmadd_ps(_mm256_broadcast_ss(p7 + k), w0, a7);
        }
      }
    }
    const __m256 acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    for (int i = 0; i < n; ++i) Store8(out_image + out_off[i], acc[i], vmin, vmax, count);
  }
}

}  // namespace

bool Supported() {
  // __builtin_cpu_init makes the check valid even from a static initialiser.
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported;
}

bool Takes(const WindowShape&) { return true; }

bool FusesPrelu() { return false; }

int Lanes(int out_c) { return out_c <= 8 ? 8 : 16; }

// Six-pixel tiles need windows of some length to pay for their setup.
int Tile(int lanes, int taps) { return lanes == 8 ? 8 : (taps >= 16 ? 6 : 4); }

void Pixel(const Packed& p, const float* image, int y, int x, float* out_pixel) {
  PixelAvx2(p, image, y, x, out_pixel);
}

void Interior(const Packed& p, int tile, const float* image, float* out_image, const size_t* in_offsets,
              const size_t* out_offsets, int pixels) {
  if (p.lanes == 8) {
    InteriorPiece8(p, image, out_image, in_offsets, out_offsets, pixels);
  } else if (tile == 6) {
    InteriorPiece16<6>(p, image, out_image, in_offsets, out_offsets, pixels);
  } else {
    InteriorPiece16<4>(p, image, out_image, in_offsets, out_offsets, pixels);
  }
}

}  // namespace tiles
}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_DIRECT_CONV_X86
