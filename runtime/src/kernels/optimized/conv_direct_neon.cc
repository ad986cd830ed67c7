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

// v >= 0 ? v : v * slope per lane (false for NaN, which then takes the
// product, as reference::Prelu does).
inline float32x4_t Prelu(float32x4_t v, float32x4_t slope) { return vbslq_f32(vcgezq_f32(v), v, vmulq_f32(v, slope)); }

// Lane `lane` (0..3, a constant once inlined) of v in every lane.
inline float32x4_t LaneOf(float32x4_t v, int lane) {
  switch (lane) {
    case 0: return vdupq_laneq_f32(v, 0);
    case 1: return vdupq_laneq_f32(v, 1);
    case 2: return vdupq_laneq_f32(v, 2);
    default: return vdupq_laneq_f32(v, 3);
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
                       const float32x4_t* slopes, BlockCount c) {
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    if (v > c.full || (v == c.full && c.tail == 0)) break;
    float32x4_t x = acc[v];
    if (clamp) x = vminq_f32(vmax, vmaxq_f32(vmin, x));
    if (slopes != nullptr) x = Prelu(x, slopes[v]);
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
// A whole tile of whole vectors, its choices made once.
template <int V, int P, bool kClamp, bool kPrelu>
inline void StoreWholeTile(float* out, const size_t* out_offsets, float32x4_t (&acc)[P][V], float32x4_t vmin,
                           float32x4_t vmax, const float32x4_t* slopes) {
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) {
    float* o = out + out_offsets[i];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      float32x4_t x = acc[i][v];
      if constexpr (kClamp) x = vminq_f32(vmax, vmaxq_f32(vmin, x));
      if constexpr (kPrelu) x = Prelu(x, slopes[v]);
      vst1q_f32(o + 4 * v, x);
    }
  }
}

template <int V, int P>
inline void StoreTile(float* out, const size_t* out_offsets, float32x4_t (&acc)[P][V], bool clamp, float32x4_t vmin,
                      float32x4_t vmax, const float32x4_t* slopes, BlockCount c, int n) {
  if (n >= P && c.full == V && c.tail == 0) {
    if (slopes != nullptr) {
      if (clamp) StoreWholeTile<V, P, true, true>(out, out_offsets, acc, vmin, vmax, slopes);
      else StoreWholeTile<V, P, false, true>(out, out_offsets, acc, vmin, vmax, slopes);
    } else {
      if (clamp) StoreWholeTile<V, P, true, false>(out, out_offsets, acc, vmin, vmax, slopes);
      else StoreWholeTile<V, P, false, false>(out, out_offsets, acc, vmin, vmax, slopes);
    }
    return;
  }
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) {
    if (i >= n) break;
    StoreBlock<V>(out + out_offsets[i], acc[i], clamp, vmin, vmax, slopes, c);
  }
}

// Four values of every pixel's run from px[i] + k, each times one tap's
// weights (by lane); w steps past the four taps.
template <int V, int P>
inline void QuadStep(float32x4_t (&acc)[P][V], const float* const (&px)[P], int k, const float*& w) {
  constexpr int L = 4 * V;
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

template <int V, int P>
void InteriorTiles(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                   const size_t* out_offsets, int pixels) {
  constexpr int L = 4 * V;
  const WindowShape& s = p.s;
  const float32x4_t vmin = vdupq_n_f32(s.act.min), vmax = vdupq_n_f32(s.act.max);
  const bool clamp = HasRange(s.act);
  const size_t block_size = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c * L;
  const TapGeometry g = Taps(s);
  // Values of a run taken four at a time, and those left.
  const int quads = g.run_length & ~3, rest = g.run_length % 4;
  for (int b = 0; b < p.blocks; ++b) {
    const float* bias = p.bias + b * L;
    const float* wb = p.weights + block_size * static_cast<size_t>(b);
    const BlockCount count = CountOf(std::min(L, s.out_c - b * L));
    float32x4_t slope_v[V];
    if (p.slopes != nullptr) LoadWeights<V>(p.slopes + b * L, slope_v);
    const float32x4_t* slopes = p.slopes != nullptr ? slope_v : nullptr;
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
          // Two quads a turn (most runs hold an even number), then one.
          int k = 0;
          for (; k + 8 <= quads; k += 8) {
            QuadStep<V, P>(acc, px, k, w);
            QuadStep<V, P>(acc, px, k + 4, w);
          }
          if (k < quads) {
            QuadStep<V, P>(acc, px, k, w);
            k += 4;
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
      StoreTile<V, P>(out_image + b * L, out_offsets + done, acc, clamp, vmin, vmax, slopes, count, pixels - done);
    }
  }
}

// Three-channel layers (the networks' first convolutions) with unit column
// stride and dilation: pixels go in the lanes instead of channels. One
// de-interleaving load (LD3) brings a tap's three input values for four
// neighbouring pixels, and each of the block's N output channels is an
// accumulator multiplied by lane of the tap's weight vectors, so no lane is
// padding (10 channels are 10 accumulators, not 12 lanes) and a window row
// of 9 values takes 3 loads per 4 pixels. Q vectors of 4 pixels per tile.
// Summation order per output as everywhere: bias, then (ky, kx, channel).
constexpr bool kWidePixelTiles = true;

// The transposed store of a tile: acc[n][q] holds channel n of pixels
// 4q .. 4q + 3; each pixel's N channels go to dst[pixel].
template <int N, int Q>
inline void StoreTransposed(float* const (&dst)[4 * Q], const float32x4_t (&acc)[N][Q]) {
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) {
#pragma GCC unroll 4
    for (int g = 0; g < N; g += 4) {
      const float32x4_t zero = vdupq_n_f32(0.0f);
      const float32x4_t r0 = acc[g][q];
      const float32x4_t r1 = g + 1 < N ? acc[g + 1 < N ? g + 1 : g][q] : zero;
      const float32x4_t r2 = g + 2 < N ? acc[g + 2 < N ? g + 2 : g][q] : zero;
      const float32x4_t r3 = g + 3 < N ? acc[g + 3 < N ? g + 3 : g][q] : zero;
      // 4 x 4 transpose: column j becomes pixel 4q + j's channels g .. g + 3.
      const float32x4_t t0 = vtrn1q_f32(r0, r1), t1 = vtrn2q_f32(r0, r1);
      const float32x4_t t2 = vtrn1q_f32(r2, r3), t3 = vtrn2q_f32(r2, r3);
      const float32x4_t px[4] = {
          vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2))),
          vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3))),
          vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2))),
          vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)))};
      constexpr int kAll = 4;
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        if (N - g >= kAll) {
          vst1q_f32(dst[4 * q + j] + g, px[j]);
        } else {
          StorePart(dst[4 * q + j] + g, px[j], N - g);
        }
      }
    }
  }
}

// acc[n][q] += in (one channel of pixels 4q .. 4q + 3) x weight n of that
// channel's weights wv (lane n % 4 of vector n / 4).
template <int N, int W, int Q>
inline void ThreeChannelStep(float32x4_t (&acc)[N][Q], int q, float32x4_t in, const float32x4_t (&wv)[W]) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    switch (n % 4) {
      case 0: acc[n][q] = vfmaq_laneq_f32(acc[n][q], in, wv[n / 4], 0); break;
      case 1: acc[n][q] = vfmaq_laneq_f32(acc[n][q], in, wv[n / 4], 1); break;
      case 2: acc[n][q] = vfmaq_laneq_f32(acc[n][q], in, wv[n / 4], 2); break;
      default: acc[n][q] = vfmaq_laneq_f32(acc[n][q], in, wv[n / 4], 3); break;
    }
  }
}

// The window of a tile whose pixels start at `base`, rows `row_step`
// values apart, weights `lanes` apart per input channel. K > 0 fixes a
// K x K window at compile time (the networks' 3 x 3 layers): one straight
// run of code. K == 0 takes any window.
template <int N, int Q, int K>
inline void ThreeChannelWindow(float32x4_t (&acc)[N][Q], const float* base, const float* w, size_t row_step,
                               int kernel_h, int kernel_w, int lanes) {
  constexpr int W = (N + 3) / 4;  // weight vectors per tap and channel
  const int kh = K > 0 ? K : kernel_h, kw = K > 0 ? K : kernel_w, L = lanes;
#pragma GCC unroll 3
  for (int ky = 0; ky < kh; ++ky) {
    const float* row = base + static_cast<size_t>(ky) * row_step;
#pragma GCC unroll 3
    for (int kx = 0; kx < kw; ++kx) {
      // Both pixel vectors' triples, used in place (copies out of them
      // cost moves).
      float32x4x3_t t[Q];
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) t[q] = vld3q_f32(row + 3 * kx + 12 * q);
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c, w += L) {
        float32x4_t wv[W];
        LoadWeights<W>(w, wv);
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) ThreeChannelStep<N, W>(acc, q, t[q].val[c], wv);
      }
    }
  }
}

// `groups` groups of 4Q pixels whose input offsets step by 3 (neighbours
// in a row), through block `b` of the packed weights.
template <int N, int Q>
void ThreeChannelTiles(const Packed& p, int b, const float* image, float* out_image, const size_t* in_offsets,
                       const size_t* out_offsets, int groups) {
  constexpr int W = (N + 3) / 4;  // vectors of bias, slopes and weights per tap and channel
  const WindowShape& s = p.s;
  const bool clamp = HasRange(s.act);
  const int L = p.lanes;
  const float* bias = p.bias + b * L;
  const float* slopes = p.slopes != nullptr ? p.slopes + b * L : nullptr;
  const size_t row_step = static_cast<size_t>(s.dilation_h) * s.in_w * 3;
  const size_t pixel_step = static_cast<size_t>(s.out_c);
  const float* w = p.weights + static_cast<size_t>(s.kernel_h) * s.kernel_w * 3 * L * b;
  for (int group = 0; group < groups; ++group, in_offsets += 4 * Q, out_offsets += 4 * Q) {
    float32x4_t acc[N][Q];
    {
      float32x4_t bv[W];
      LoadWeights<W>(bias, bv);
#pragma GCC unroll 16
      for (int n = 0; n < N; ++n) {
        const float32x4_t v = LaneOf(bv[n / 4], n % 4);
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) acc[n][q] = v;
      }
    }
    const float* base = image + in_offsets[0];
    if (s.kernel_h == 3 && s.kernel_w == 3) {
      ThreeChannelWindow<N, Q, 3>(acc, base, w, row_step, 3, 3, L);
    } else {
      ThreeChannelWindow<N, Q, 0>(acc, base, w, row_step, s.kernel_h, s.kernel_w, L);
    }
    if (clamp) {
      const float32x4_t vmin = vdupq_n_f32(s.act.min), vmax = vdupq_n_f32(s.act.max);
#pragma GCC unroll 16
      for (int n = 0; n < N; ++n) {
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) acc[n][q] = vminq_f32(vmax, vmaxq_f32(vmin, acc[n][q]));
      }
    }
    if (slopes != nullptr) {
      float32x4_t sv[W];
      LoadWeights<W>(slopes, sv);
#pragma GCC unroll 16
      for (int n = 0; n < N; ++n) {
        const float32x4_t slope = LaneOf(sv[n / 4], n % 4);
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) acc[n][q] = Prelu(acc[n][q], slope);
      }
    }
    // The group's pixels are neighbours in one output row too.
    float* dst[4 * Q];
    dst[0] = out_image + b * L + out_offsets[0];
#pragma GCC unroll 8
    for (int i = 1; i < 4 * Q; ++i) dst[i] = dst[i - 1] + pixel_step;
    StoreTransposed<N, Q>(dst, acc);
  }
}

// True when pixels [0, count) are neighbours in one row, in the input
// and in the output (out_c values apart).
inline bool Contiguous(const size_t* in_offsets, const size_t* out_offsets, int out_c, int count) {
  // Offsets only grow, by 3 (out_c) or more per pixel (a row jump is
  // larger), so the ends tell.
  const size_t gaps = static_cast<size_t>(count - 1);
  return in_offsets[count - 1] - in_offsets[0] == 3 * gaps &&
         out_offsets[count - 1] - out_offsets[0] == static_cast<size_t>(out_c) * gaps;
}

// `groups` groups of 4Q contiguous pixels through every block.
template <int Q>
void ThreeChannelGroups(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                        const size_t* out_offsets, int groups) {
  for (int b = 0; b < p.blocks; ++b) {
    const int n = std::min(p.lanes, p.s.out_c - b * p.lanes);
    // clang-format off
#define ZVE_THREE_CHANNEL_CASE(N)                                                         \
  case N:                                                                                 \
    if constexpr (Q == 1 || N <= 10)                                                      \
      ThreeChannelTiles<N, Q>(p, b, image, out_image, in_offsets, out_offsets, groups); \
    break;
    switch (n) {
      ZVE_THREE_CHANNEL_CASE(1) ZVE_THREE_CHANNEL_CASE(2) ZVE_THREE_CHANNEL_CASE(3) ZVE_THREE_CHANNEL_CASE(4)
      ZVE_THREE_CHANNEL_CASE(5) ZVE_THREE_CHANNEL_CASE(6) ZVE_THREE_CHANNEL_CASE(7) ZVE_THREE_CHANNEL_CASE(8)
      ZVE_THREE_CHANNEL_CASE(9) ZVE_THREE_CHANNEL_CASE(10) ZVE_THREE_CHANNEL_CASE(11)
      ZVE_THREE_CHANNEL_CASE(12) ZVE_THREE_CHANNEL_CASE(13) ZVE_THREE_CHANNEL_CASE(14)
      ZVE_THREE_CHANNEL_CASE(15) ZVE_THREE_CHANNEL_CASE(16)
      default: break;
    }
    // clang-format on
#undef ZVE_THREE_CHANNEL_CASE
  }
}

// Interior pixels of a three-channel layer: runs of contiguous groups on
// the pixel-lane tiles, the rest (row ends, repeats) gathered and run on
// the channel-lane tiles of V vectors by P pixels.
template <int V, int P>
void ThreeChannelInterior(const Packed& p, const float* image, float* out_image, const size_t* in_offsets,
                          const size_t* out_offsets, int pixels) {
  const WindowShape& s = p.s;
  // Two pixel vectors when one block of at most 10 channels leaves room.
  const bool wide = kWidePixelTiles && p.blocks == 1 && s.out_c <= 10;
  const int group = wide ? 8 : 4;
  size_t rest_in[kPiecePixels + kMaxTile], rest_out[kPiecePixels + kMaxTile];
  int rest = 0;
  const auto contiguous = [&](int first, int count) {
    return Contiguous(in_offsets + first, out_offsets + first, s.out_c, count);
  };
  for (int i = 0; i < pixels;) {
    int groups = 0;
    while (pixels - i - groups * group >= group && contiguous(i + groups * group, group)) ++groups;
    if (groups > 0) {
      if (wide) {
        ThreeChannelGroups<2>(p, image, out_image, in_offsets + i, out_offsets + i, groups);
      } else {
        ThreeChannelGroups<1>(p, image, out_image, in_offsets + i, out_offsets + i, groups);
      }
      i += groups * group;
    } else if (wide && pixels - i >= 4 && contiguous(i, 4)) {
      ThreeChannelGroups<1>(p, image, out_image, in_offsets + i, out_offsets + i, 1);
      i += 4;
    } else {
      rest_in[rest] = in_offsets[i];
      rest_out[rest++] = out_offsets[i++];
    }
  }
  if (rest == 0) return;
  for (int i = rest; i % P != 0; ++i) {
    rest_in[i] = rest_in[rest - 1];
    rest_out[i] = rest_out[rest - 1];
  }
  InteriorTiles<V, P>(p, image, out_image, rest_in, rest_out, rest);
}

// The pixel-lane tiles take three-channel layers read along rows: unit
// column stride and dilation, and the pieces the driver hands over fit the
// gathering tables.
inline bool ThreeChannelLayer(const WindowShape& s, int pixels) {
  return s.in_c == 3 && s.stride_w == 1 && s.dilation_w == 1 && pixels <= kPiecePixels;
}

// Pixels per tile for V vectors: as many as the 32 registers hold with the
// accumulators, one tap's weights and a vector of input per pixel.
constexpr int TileFor(int vectors) { return vectors == 4 ? 5 : vectors == 3 ? 5 : vectors == 2 ? 8 : 12; }

}  // namespace

bool Supported() { return true; }

bool FusesPrelu() { return true; }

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
    for (int v = 0; v < V && 4 * v < count; ++v) {
      float32x4_t x = vminq_f32(vmax, vmaxq_f32(vmin, acc[v]));
      if (p.slopes != nullptr) x = Prelu(x, vld1q_f32(p.slopes + b * L + 4 * v));
      StorePart(out_pixel + b * L + 4 * v, x, std::min(4, count - 4 * v));
    }
  }
}

void Interior(const Packed& p, int tile, const float* image, float* out_image, const size_t* in_offsets,
              const size_t* out_offsets, int pixels) {
  (void)tile;  // fixed by the block width (TileFor)
  if (ThreeChannelLayer(p.s, pixels)) {
    switch (p.lanes) {
      case 16: ThreeChannelInterior<4, TileFor(4)>(p, image, out_image, in_offsets, out_offsets, pixels); return;
      case 12: ThreeChannelInterior<3, TileFor(3)>(p, image, out_image, in_offsets, out_offsets, pixels); return;
      case 8: ThreeChannelInterior<2, TileFor(2)>(p, image, out_image, in_offsets, out_offsets, pixels); return;
      default: ThreeChannelInterior<1, TileFor(1)>(p, image, out_image, in_offsets, out_offsets, pixels); return;
    }
  }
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
