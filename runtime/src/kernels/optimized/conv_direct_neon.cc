// The AArch64 tiles of DirectConv: NEON intrinsics, blocks of 4, 8, 12 or 16
// output channels (one to four vectors) chosen per layer, so that the
// detection networks' 10, 2 and 4 output channels waste few lanes. See
// conv_direct_tiles.h for the contract.
//
// A tile holds P pixels x V vectors of accumulators in registers. The
// window is walked four input values at a time: one load brings four of a
// pixel's inputs, and each of them multiplies a tap's V weight vectors by
// lane (fmla by element), so loads stay few against the multiply-adds; the
// rest of a run (fewer than four values) takes one broadcast load per pixel
// and tap. The taps are still taken one after another, in order.
#include "kernels/optimized/conv_direct_tiles.h"

#if defined(ZVE_DIRECT_CONV_NEON)

#include <arm_neon.h>

#include <algorithm>
#include <limits>

namespace tflite {
namespace rt {
namespace optimized {
namespace tiles {
namespace {

// Stores the first `count` (1..4) lanes.
inline void StorePart(float* out, float32x4_t v, int count) {
  if (count >= 4) {
    vst1q_f32(out, v);
  } else if (count >= 2) {
    vst1_f32(out, vget_low_f32(v));
    if (count == 3) vst1q_lane_f32(out + 2, v, 2);
  } else {
    vst1q_lane_f32(out, v, 0);
  }
}

// The output channels of one block: `full` whole vectors, then `tail`
// (0..3) lanes of the next.
struct BlockCount {
  int full;
  int tail;
};

inline BlockCount CountOf(int count) { return {count / 4, count % 4}; }

// Clamps (keeping NaN: FMAX and FMIN return it; skipped when there is no
// range, where it changes nothing) and stores a block's channels.
template <int V>
inline void StoreBlock(float* out, const float32x4_t* acc, bool clamp, float32x4_t vmin, float32x4_t vmax,
                       BlockCount c) {
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    if (v > c.full || (v == c.full && c.tail == 0)) break;
    float32x4_t x = acc[v];
    if (clamp) x = vminq_f32(vmax, vmaxq_f32(vmin, x));
    if (v < c.full) {
      vst1q_f32(out + 4 * v, x);
    } else {
      StorePart(out + 4 * v, x, c.tail);
    }
  }
}

// One tap's V weight vectors, in one load instruction.
template <int V>
inline void LoadWeights(const float* w, float32x4_t (&out)[V]) {
  if constexpr (V == 4) {
    const float32x4x4_t t = vld1q_f32_x4(w);
    out[0] = t.val[0], out[1] = t.val[1], out[2] = t.val[2], out[3] = t.val[3];
  } else if constexpr (V == 3) {
    const float32x4x3_t t = vld1q_f32_x3(w);
    out[0] = t.val[0], out[1] = t.val[1], out[2] = t.val[2];
  } else if constexpr (V == 2) {
    const float32x4x2_t t = vld1q_f32_x2(w);
    out[0] = t.val[0], out[1] = t.val[1];
  } else {
    out[0] = vld1q_f32(w);
  }
}

// acc[i][v] += w[v] * lane T of in[i], for every pixel and vector.
template <int T, int V, int P>
inline void TapByLane(float32x4_t (&acc)[P][V], const float32x4_t (&w)[V], const float32x4_t (&in)[P]) {
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[i][v] = vfmaq_laneq_f32(acc[i][v], w[v], in[i], T);
  }
}

template <int T, int V, int P>
inline void TapFromWeights(float32x4_t (&acc)[P][V], const float* w, const float32x4_t (&in)[P]) {
  float32x4_t wv[V];
  LoadWeights<V>(w, wv);
  TapByLane<T, V, P>(acc, wv, in);
}

// Pixels [0, n) of a tile at out_offsets (block offset already added).
template <int V, int P>
inline void StoreTile(float* out, const size_t* out_offsets, float32x4_t (&acc)[P][V], bool clamp,
                      float32x4_t vmin, float32x4_t vmax, BlockCount c, int n) {
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) {
    if (i >= n) break;
    StoreBlock<V>(out + out_offsets[i], acc[i], clamp, vmin, vmax, c);
  }
}

template <int V, int P>
void InteriorTiles(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                   const size_t* out_offsets, int pixels) {
  constexpr int L = 4 * V;
  const WindowShape& s = p.s;
  const float32x4_t vmin = vdupq_n_f32(s.act.min), vmax = vdupq_n_f32(s.act.max);
  const bool clamp = s.act.min != -std::numeric_limits<float>::infinity() ||
                     s.act.max != std::numeric_limits<float>::infinity();
  const size_t block_size = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c * L;
  const TapGeometry g = Taps(s);
  // Values of a run taken four at a time, and those left.
  const int quads = g.run_length & ~3, rest = g.run_length % 4;
  for (int b = 0; b < p.blocks; ++b) {
    const float* bias = p.bias + b * L;
    const float* wb = p.weights + block_size * static_cast<size_t>(b);
    const BlockCount count = CountOf(std::min(L, s.out_c - b * L));
    for (int done = 0; done < pixels; done += P) {
      const size_t* in_off = in_offsets + done;
      float32x4_t acc[P][V];
#pragma GCC unroll 16
      for (int i = 0; i < P; ++i) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[i][v] = vld1q_f32(bias + 4 * v);
      }
      const float* w = wb;
      for (int ky = 0; ky < s.kernel_h; ++ky) {
        const size_t row = static_cast<size_t>(ky) * s.dilation_h * g.row_stride;
        for (int r = 0; r < g.runs; ++r) {
          const size_t off = row + static_cast<size_t>(r) * g.run_step;
          const float* px[P];
#pragma GCC unroll 16
          for (int i = 0; i < P; ++i) px[i] = image + in_off[i] + off;
          int k = 0;
          for (; k < quads; k += 4) {
            float32x4_t in[P];
#pragma GCC unroll 16
            for (int i = 0; i < P; ++i) in[i] = vld1q_f32(px[i] + k);
            if constexpr (V == 1) {
              // Four taps' weights in one load.
              const float32x4x4_t t = vld1q_f32_x4(w);
              w += 16;
              TapByLane<0, 1, P>(acc, {t.val[0]}, in);
              TapByLane<1, 1, P>(acc, {t.val[1]}, in);
              TapByLane<2, 1, P>(acc, {t.val[2]}, in);
              TapByLane<3, 1, P>(acc, {t.val[3]}, in);
            } else {
              TapFromWeights<0, V, P>(acc, w, in);
              w += L;
              TapFromWeights<1, V, P>(acc, w, in);
              w += L;
              TapFromWeights<2, V, P>(acc, w, in);
              w += L;
              TapFromWeights<3, V, P>(acc, w, in);
              w += L;
            }
          }
          for (int j = 0; j < rest; ++j, ++k, w += L) {
            float32x4_t wv[V];
            LoadWeights<V>(w, wv);
#pragma GCC unroll 16
            for (int i = 0; i < P; ++i) {
              const float32x4_t x = vld1q_dup_f32(px[i] + k);
#pragma GCC unroll 4
              for (int v = 0; v < V; ++v) acc[i][v] = vfmaq_f32(acc[i][v], wv[v], x);
            }
          }
        }
      }
      StoreTile<V, P>(out_image + b * L, out_offsets + done, acc, clamp, vmin, vmax, count, pixels - done);
    }
  }
}

// Pixels per tile for V vectors: as many as the 32 registers hold with the
// accumulators, one tap's weights and a vector of input per pixel.
constexpr int TileFor(int vectors) { return vectors == 4 ? 4 : vectors == 3 ? 5 : vectors == 2 ? 8 : 12; }

}  // namespace

bool Supported() { return true; }

// XNNPACK's GEMM kernels run 1 x 1 convolutions onto 16 or more channels
// with no indirection and full tiles; they do as well there
// (bench/aarch64, the embedding network).
bool Takes(const WindowShape& s) {
  return !(s.kernel_h == 1 && s.kernel_w == 1 && s.stride_h == 1 && s.stride_w == 1 && s.out_c >= 16);
}

// The narrowest block that holds all channels, else blocks of 16: wide
// tiles pay for their loads, so 28 channels take two blocks of 16 rather
// than seven of 4.
int Lanes(int out_c) { return out_c <= 12 ? (out_c + 3) / 4 * 4 : 16; }

int Tile(int lanes, int /*taps*/) { return TileFor(lanes / 4); }

void Pixel(const Packed& p, const float* image, int y, int x, float* out_pixel) {
  const WindowShape& s = p.s;
  const float32x4_t vmin = vdupq_n_f32(s.act.min), vmax = vdupq_n_f32(s.act.max);
  const int L = p.lanes, V = L / 4;
  const size_t block_size = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c * L;
  const InsideTaps t = TapsInside(s, y, x);
  for (int b = 0; b < p.blocks; ++b) {
    float32x4_t acc[4];
    for (int v = 0; v < V; ++v) acc[v] = vld1q_f32(p.bias + b * L + 4 * v);
    const float* wb = p.weights + block_size * static_cast<size_t>(b);
    for (int ky = t.ky_begin; ky < t.ky_end; ++ky) {
      const int iy = t.iy0 + ky * s.dilation_h;
      for (int kx = t.kx_begin; kx < t.kx_end; ++kx) {
        const int ix = t.ix0 + kx * s.dilation_w;
        const float* in = image + (static_cast<size_t>(iy) * s.in_w + ix) * s.in_c;
        const float* w = wb + (static_cast<size_t>(ky) * s.kernel_w + kx) * s.in_c * L;
        for (int c = 0; c < s.in_c; ++c, w += L) {
          const float32x4_t v_in = vld1q_dup_f32(in + c);
          for (int v = 0; v < V; ++v) acc[v] = vfmaq_f32(acc[v], vld1q_f32(w + 4 * v), v_in);
        }
      }
    }
    const int count = std::min(L, s.out_c - b * L);
    for (int v = 0; v < V && 4 * v < count; ++v)
      StorePart(out_pixel + b * L + 4 * v, vminq_f32(vmax, vmaxq_f32(vmin, acc[v])), std::min(4, count - 4 * v));
  }
}

void Interior(const Packed& p, int tile, const float* image, float* out_image, const size_t* in_offsets,
              const size_t* out_offsets, int pixels) {
  (void)tile;  // fixed by the block width (TileFor)
  switch (p.lanes) {
    case 16: InteriorTiles<4, TileFor(4)>(p, image, out_image, in_offsets, out_offsets, pixels); break;
    case 12: InteriorTiles<3, TileFor(3)>(p, image, out_image, in_offsets, out_offsets, pixels); break;
    case 8: InteriorTiles<2, TileFor(2)>(p, image, out_image, in_offsets, out_offsets, pixels); break;
    default: InteriorTiles<1, TileFor(1)>(p, image, out_image, in_offsets, out_offsets, pixels); break;
  }
}

}  // namespace tiles
}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_DIRECT_CONV_NEON
