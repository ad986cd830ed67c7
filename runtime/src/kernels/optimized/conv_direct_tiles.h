// What DirectConv's driver (conv_direct.cc) asks of a CPU's tile kernels
// (conv_direct_avx2.cc on x86-64, conv_direct_neon.cc on AArch64): how many
// output channels one packed block holds, how many pixels one register tile
// takes, and the two kernels, one for any pixel (its window clipped to the
// image) and one for a run of interior pixels.
//
// Every kernel sums like reference::Conv2D: the bias first, then the window
// taps in (ky, kx, input channel) order, each step one fused multiply-add,
// and clamps last (NaN is kept); a fused PReLU then gives v >= 0 ? v :
// v * slope, as reference::Prelu does. Only the rounding of the fused steps
// can differ from the reference's separate multiply and add.
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_TILES_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_TILES_H_

#include <algorithm>
#include <cstddef>

#include "kernels/window.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZVE_DIRECT_CONV_X86 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define ZVE_DIRECT_CONV_NEON 1
#endif

namespace tflite {
namespace rt {
namespace optimized {
namespace tiles {

// The packed weights: [blocks][kh][kw][in_c][lanes], bias [blocks * lanes],
// both zero beyond out_c; `slopes` likewise when a PReLU follows the
// convolution in the same pass (null otherwise).
struct Packed {
  const WindowShape& s;
  const float* weights;
  const float* bias;
  const float* slopes;
  int blocks;
  int lanes;
};

// Where a pixel's window taps are: per window row, `runs` runs of
// `run_length` values, each starting `run_step` values after the previous.
struct TapGeometry {
  size_t row_stride;  // values per input row
  int runs;
  int run_length;
  size_t run_step;
};

inline TapGeometry Taps(const WindowShape& s) {
  TapGeometry g;
  g.row_stride = static_cast<size_t>(s.in_w) * s.in_c;
  // With undilated columns a window row is one contiguous run of kw * in_c values.
  g.runs = s.dilation_w == 1 ? 1 : s.kernel_w;
  g.run_length = s.dilation_w == 1 ? s.kernel_w * s.in_c : s.in_c;
  g.run_step = static_cast<size_t>(s.dilation_w) * s.in_c;
  return g;
}

// The window taps of output pixel (y, x) that fall inside the image: rows
// [ky_begin, ky_end) at input row iy0 + ky * dilation_h, columns
// [kx_begin, kx_end) likewise (the border kernels skip the others).
struct InsideTaps {
  int ky_begin, ky_end, kx_begin, kx_end;
  int iy0, ix0;
};

inline void AxisInside(int origin, int dilation, int kernel, int extent, int* begin, int* end) {
  const long long o = origin;
  long long b = o >= 0 ? 0 : (-o + dilation - 1) / dilation;  // first k with o + k d >= 0
  const long long room = static_cast<long long>(extent) - 1 - o;
  long long e = room < 0 ? 0 : room / dilation + 1;  // past the last k with o + k d < extent
  b = std::min<long long>(b, kernel);
  e = std::max(b, std::min<long long>(e, kernel));
  *begin = static_cast<int>(b);
  *end = static_cast<int>(e);
}

inline InsideTaps TapsInside(const WindowShape& s, int y, int x) {
  InsideTaps t;
  t.iy0 = y * s.stride_h - s.pad_top;
  t.ix0 = x * s.stride_w - s.pad_left;
  AxisInside(t.iy0, s.dilation_h, s.kernel_h, s.in_h, &t.ky_begin, &t.ky_end);
  AxisInside(t.ix0, s.dilation_w, s.kernel_w, s.in_w, &t.kx_begin, &t.kx_end);
  return t;
}

// The largest tile any CPU's kernels take.
constexpr int kMaxTile = 12;
// Pixels per piece of a span whose offsets the driver works out at once;
// its offset tables hold a piece and a tile's padding.
constexpr int kPiecePixels = 512;

// True when this build and CPU have the kernels.
bool Supported();
// True when the kernels are the better choice for this shape (else CONV_2D
// keeps XNNPACK).
bool Takes(const WindowShape& s);
// True when the kernels apply Packed::slopes (a PReLU, after the clamp) as
// they store.
bool FusesPrelu();
// Output channels per packed block for a convolution with `out_c` of them.
int Lanes(int out_c);
// Pixels per interior tile for blocks of `lanes` and windows of `taps`
// (kh * kw * in_c) values; at most kMaxTile.
int Tile(int lanes, int taps);
// One output pixel (all out_c channels) at any position.
void Pixel(const Packed& p, const float* image, int y, int x, float* out_pixel);
// `pixels` interior pixels, the i-th reading its window from
// image + in_offsets[i] and writing out_image + out_offsets[i]. Both tables
// hold entries up to the next multiple of `tile` (repeats, never stored).
void Interior(const Packed& p, int tile, const float* image, float* out_image, const size_t* in_offsets,
              const size_t* out_offsets, int pixels);

}  // namespace tiles
}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_TILES_H_
