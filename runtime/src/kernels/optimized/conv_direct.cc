// DirectConv's driver: weight packing, and the walk over the output that
// hands border pixels and runs of interior pixels to the CPU's tile kernels
// (conv_direct_tiles.h).
#include "kernels/optimized/conv_direct.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "kernels/optimized/conv_direct_tiles.h"

namespace tflite {
namespace rt {
namespace optimized {
namespace {

std::atomic<int> g_engine{static_cast<int>(ConvEngine::kAuto)};

// Interior pixels taken in order through a grid of `width` columns starting
// at output column `x_begin` and row `y`: the pixels of one row's interior
// columns, or of several whole rows at once when every column is interior.
// Tiles then run across row ends, so narrow outputs waste no lanes.
struct Span {
  int y;  // row of the first pixel
  int x_begin;
  int width;
  int count;  // pixels in the span
};

// Input and output offsets of pixels [first, first + n) of a span; entries
// up to the next multiple of `tile` repeat the piece's last pixel (computed,
// never stored).
inline void PieceOffsets(const WindowShape& s, const Span& span, int first, int n, int tile, size_t* in_off,
                         size_t* out_off) {
  const size_t in_step = static_cast<size_t>(s.stride_w) * s.in_c;
  const size_t out_step = static_cast<size_t>(s.out_c);
  int y = span.y + first / span.width;
  int x = first % span.width;
  for (int i = 0; i < n;) {
    // The rest of row y from column x, stepping along it.
    const int ox = span.x_begin + x;
    size_t in = static_cast<size_t>(y * s.stride_h - s.pad_top) * s.in_w * s.in_c +
                static_cast<size_t>(ox * s.stride_w - s.pad_left) * s.in_c;
    size_t out = (static_cast<size_t>(y) * s.out_w + ox) * s.out_c;
    const int run = std::min(span.width - x, n - i);
    for (size_t *to_in = in_off + i, *to_out = out_off + i, *end = to_in + run; to_in != end;
         in += in_step, out += out_step) {
      *to_in++ = in;
      *to_out++ = out;
    }
    i += run;
    x = 0;
    ++y;
  }
  for (int i = n; i % tile != 0; ++i) {
    in_off[i] = in_off[n - 1];
    out_off[i] = out_off[n - 1];
  }
}

}  // namespace

#if !defined(ZVE_DIRECT_CONV_X86) && !defined(ZVE_DIRECT_CONV_NEON)
// No tile kernels for this CPU: DirectConv is never created.
namespace tiles {
bool Supported() { return false; }
bool Takes(const WindowShape&) { return false; }
bool FusesPrelu() { return false; }
int Lanes(int) { return 16; }
int Tile(int, int) { return 1; }
void Pixel(const Packed&, const float*, int, int, float*) {}
void Interior(const Packed&, int, const float*, float*, const size_t*, const size_t*, int) {}
}  // namespace tiles
#endif

void SetConvEngine(ConvEngine engine) { g_engine.store(static_cast<int>(engine)); }
ConvEngine GetConvEngine() { return static_cast<ConvEngine>(g_engine.load()); }

bool DirectConvSupported() { return tiles::Supported(); }

bool DirectConvFusesPrelu() { return tiles::Supported() && tiles::FusesPrelu(); }

bool DirectConvTakes(const WindowShape& s) {
  return DirectConvSupported() && s.in_c > 0 && s.out_c > 0 && tiles::Takes(s);
}

std::unique_ptr<DirectConv> DirectConv::Create(const WindowShape& s, const float* filter, const float* bias,
                                               const float* slopes) {
  if (!DirectConvSupported() || s.in_c <= 0 || s.out_c <= 0 || !tiles::Takes(s)) return nullptr;
  if (slopes != nullptr && !tiles::FusesPrelu()) return nullptr;
  std::unique_ptr<DirectConv> conv(new DirectConv(s));
  const int L = tiles::Lanes(s.out_c);
  conv->lanes_ = L;
  conv->blocks_ = (s.out_c + L - 1) / L;
  const size_t taps = static_cast<size_t>(s.kernel_h) * s.kernel_w * s.in_c;
  conv->weights_.assign(static_cast<size_t>(conv->blocks_) * taps * L, 0.0f);
  conv->bias_.assign(static_cast<size_t>(conv->blocks_) * L, 0.0f);
  for (int o = 0; o < s.out_c; ++o) {
    float* dst = conv->weights_.data() + static_cast<size_t>(o / L) * taps * L + o % L;
    const float* src = filter + static_cast<size_t>(o) * taps;
    for (size_t t = 0; t < taps; ++t) dst[t * L] = src[t];
    if (bias != nullptr) conv->bias_[static_cast<size_t>(o)] = bias[o];
  }
  if (slopes != nullptr) {
    conv->slopes_.assign(conv->bias_.size(), 0.0f);
    std::copy(slopes, slopes + s.out_c, conv->slopes_.begin());
  }
  // Columns x with x*stride - pad >= 0 and x*stride - pad + (kw-1)*dilation < in_w.
  conv->x_begin_ = std::min((s.pad_left + s.stride_w - 1) / s.stride_w, s.out_w);
  const long long last =
      static_cast<long long>(s.in_w) - 1 - static_cast<long long>(s.kernel_w - 1) * s.dilation_w + s.pad_left;
  const long long end = last < 0 ? 0 : last / s.stride_w + 1;
  conv->x_end_ = static_cast<int>(std::max<long long>(std::min<long long>(end, s.out_w), conv->x_begin_));
  return conv;
}

void DirectConv::Run(const float* input, float* output) const {
  const WindowShape& s = s_;
  const tiles::Packed p = {s_,      weights_.data(), bias_.data(), slopes_.empty() ? nullptr : slopes_.data(),
                           blocks_, lanes_};
  const size_t image_size = static_cast<size_t>(s.in_h) * s.in_w * s.in_c;
  const size_t out_image_size = static_cast<size_t>(s.out_h) * s.out_w * s.out_c;
  const int tile = tiles::Tile(lanes_, s.kernel_h * s.kernel_w * s.in_c);
  const auto interior = [&](const float* image, float* out_image, const Span& span) {
    size_t in_off[tiles::kPiecePixels + tiles::kMaxTile], out_off[tiles::kPiecePixels + tiles::kMaxTile];
    for (int first = 0; first < span.count; first += tiles::kPiecePixels) {
      const int n = std::min(tiles::kPiecePixels, span.count - first);
      PieceOffsets(s, span, first, n, tile, in_off, out_off);
      tiles::Interior(p, tile, image, out_image, in_off, out_off, n);
    }
  };
  // When every column is interior, whole rows go into one span, cut into
  // pieces of at most tiles::kPiecePixels so that their input rows stay in cache.
  const bool full_rows = x_begin_ == 0 && x_end_ == s.out_w;
  const int rows_per_span = full_rows ? std::max(1, tiles::kPiecePixels / s.out_w) : 1;
  for (int n = 0; n < s.batch; ++n) {
    const float* image = input + image_size * static_cast<size_t>(n);
    float* out_image = output + out_image_size * static_cast<size_t>(n);
    for (int y = 0; y < s.out_h;) {
      float* out_row = out_image + static_cast<size_t>(y) * s.out_w * s.out_c;
      const int iy0 = y * s.stride_h - s.pad_top;
      const bool rows_inside = iy0 >= 0 && iy0 + static_cast<long long>(s.kernel_h - 1) * s.dilation_h < s.in_h;
      if (!rows_inside) {
        for (int x = 0; x < s.out_w; ++x) tiles::Pixel(p, image, y, x, out_row + static_cast<size_t>(x) * s.out_c);
        ++y;
        continue;
      }
      if (full_rows) {
        // Interior rows are consecutive: extend up to rows_per_span of them.
        int rows = 1;
        while (rows < rows_per_span && y + rows < s.out_h) {
          const int next = (y + rows) * s.stride_h - s.pad_top;
          if (next + static_cast<long long>(s.kernel_h - 1) * s.dilation_h >= s.in_h) break;
          ++rows;
        }
        interior(image, out_image, Span{y, 0, s.out_w, rows * s.out_w});
        y += rows;
        continue;
      }
      for (int x = 0; x < x_begin_; ++x) tiles::Pixel(p, image, y, x, out_row + static_cast<size_t>(x) * s.out_c);
      interior(image, out_image, Span{y, x_begin_, x_end_ - x_begin_, x_end_ - x_begin_});
      for (int x = x_end_; x < s.out_w; ++x) tiles::Pixel(p, image, y, x, out_row + static_cast<size_t>(x) * s.out_c);
      ++y;
    }
  }
}

}  // namespace optimized
}  // namespace rt
}  // namespace tflite
