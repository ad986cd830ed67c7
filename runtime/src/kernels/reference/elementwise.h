// Plain reference kernels for the element-wise operators: binary operators
// with NumPy-style broadcasting (rank up to kMaxBroadcastRank) and unary
// functions. Header-only, portable, no allocation.
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_ELEMENTWISE_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_ELEMENTWISE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tflite {
namespace rt {
namespace reference {

constexpr int kMaxBroadcastRank = 6;

// The broadcast shape of `a` and `b` (trailing dimensions aligned; an extent
// of 1 stretches). False when some aligned pair differs and neither is 1.
inline bool BroadcastShape(const std::vector<int>& a, const std::vector<int>& b, std::vector<int>* out) {
  const size_t rank = std::max(a.size(), b.size());
  std::vector<int> result(rank, 1);
  for (size_t k = 0; k < rank; ++k) {
    const int da = k < a.size() ? a[a.size() - 1 - k] : 1;
    const int db = k < b.size() ? b[b.size() - 1 - k] : 1;
    int d;
    if (da == db) d = da;
    else if (da == 1) d = db;
    else if (db == 1) d = da;
    else return false;
    result[rank - 1 - k] = d;
  }
  *out = result;
  return true;
}

// Output extents and per-input element strides of a broadcast, padded to
// kMaxBroadcastRank dimensions; a stride is 0 along a stretched dimension.
struct BroadcastPlan {
  size_t extent[kMaxBroadcastRank];
  size_t stride_a[kMaxBroadcastRank];
  size_t stride_b[kMaxBroadcastRank];
};

// Strides of `shape` (rank `rank`) laid out row-major, right-aligned into
// kMaxBroadcastRank slots, with 0 where the extent is 1 (so that it stretches
// to the output's extent).
inline void BroadcastStrides(const int* shape, int rank, size_t* strides) {
  size_t s = 1;
  for (int k = kMaxBroadcastRank - 1; k >= 0; --k) {
    const int i = rank - kMaxBroadcastRank + k;
    const int d = i >= 0 ? shape[i] : 1;
    strides[k] = d == 1 ? 0 : s;
    s *= static_cast<size_t>(d);
  }
}

// Requires that the shapes broadcast (BroadcastShape) and both ranks are at
// most kMaxBroadcastRank. Output dimensions of extent 1 are dropped and
// neighbours that both inputs walk the same way (both stretched or both
// stepped) are merged, so that the innermost loop runs as long as it can.
// Allocates nothing.
inline BroadcastPlan MakeBroadcastPlan(const int* a, int rank_a, const int* b, int rank_b) {
  size_t sa[kMaxBroadcastRank], sb[kMaxBroadcastRank], extent[kMaxBroadcastRank];
  BroadcastStrides(a, rank_a, sa);
  BroadcastStrides(b, rank_b, sb);
  for (int k = 0; k < kMaxBroadcastRank; ++k) {
    const int ia = rank_a - kMaxBroadcastRank + k;
    const int ib = rank_b - kMaxBroadcastRank + k;
    const int da = ia >= 0 ? a[ia] : 1;
    const int db = ib >= 0 ? b[ib] : 1;
    extent[k] = static_cast<size_t>(da == 1 ? db : da);
  }
  // Collapse from the innermost dimension outwards into p's last slots.
  BroadcastPlan p;
  int slot = kMaxBroadcastRank;
  for (int k = kMaxBroadcastRank - 1; k >= 0; --k) {
    if (extent[k] == 1) continue;
    const bool same_walk =
        slot < kMaxBroadcastRank && (sa[k] == 0) == (p.stride_a[slot] == 0) && (sb[k] == 0) == (p.stride_b[slot] == 0);
    if (same_walk) {
      p.extent[slot] *= extent[k];  // inner strides still apply
    } else {
      --slot;
      p.extent[slot] = extent[k];
      p.stride_a[slot] = sa[k];
      p.stride_b[slot] = sb[k];
    }
  }
  for (int k = 0; k < slot; ++k) {
    p.extent[k] = 1;
    p.stride_a[k] = 0;
    p.stride_b[k] = 0;
  }
  return p;
}

// One innermost run of n outputs; each input is contiguous (stride 1) or
// stretched (stride 0) along it. Separate loops let the compiler vectorise
// each case.
template <class T, class F>
inline void BinaryRun(const T* pa, const T* pb, bool step_a, bool step_b, size_t n, T* out, F f) {
  if (step_a && step_b) {
    for (size_t i = 0; i < n; ++i) out[i] = f(pa[i], pb[i]);
  } else if (step_a) {
    const T y = *pb;
    for (size_t i = 0; i < n; ++i) out[i] = f(pa[i], y);
  } else if (step_b) {
    const T x = *pa;
    for (size_t i = 0; i < n; ++i) out[i] = f(x, pb[i]);
  } else {
    const T v = f(*pa, *pb);
    for (size_t i = 0; i < n; ++i) out[i] = v;
  }
}

// The loops over the outer dimensions; N > 0 fixes the run length at compile
// time, which keeps short runs (two softmax channels, say) free of the
// vector loop's set-up cost.
template <size_t N, class T, class F>
void BroadcastLoops(const BroadcastPlan& p, const T* a, const T* b, T* out, F f) {
  const size_t* e = p.extent;
  const size_t* sa = p.stride_a;
  const size_t* sb = p.stride_b;
  const size_t n = N > 0 ? N : e[5];
  const bool step_a = sa[5] != 0;
  const bool step_b = sb[5] != 0;
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3)
          for (size_t i4 = 0; i4 < e[4]; ++i4) {
            const T* pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3] + i4 * sa[4];
            const T* pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3] + i4 * sb[4];
            BinaryRun(pa, pb, step_a, step_b, n, out, f);
            out += n;
          }
}

// The common per-channel case: a short vector (one operand) against rows of
// a contiguous tensor (the other), e.g. a [C] scale on [N, H, W, C]. The
// vector is repeated into a small stack tile so that the loop runs over
// whole blocks of rows instead of one short row at a time.
template <class T, class F>
bool TryRepeatedRowBroadcast(const BroadcastPlan& p, const T* a, const T* b, T* out, F f) {
  constexpr size_t kTile = 256;
  const size_t* e = p.extent;
  const size_t* sa = p.stride_a;
  const size_t* sb = p.stride_b;
  const size_t n = e[5];
  if (n == 0 || n > kTile / 4 || sa[5] == 0 || sb[5] == 0) return false;
  const bool a_repeats = sa[4] == 0 && sb[4] == n;
  const bool b_repeats = sb[4] == 0 && sa[4] == n;
  if (!a_repeats && !b_repeats) return false;
  const size_t rows_per_tile = kTile / n;
  T tile[kTile];
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3) {
          const T* pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3];
          const T* pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3];
          const T* row = a_repeats ? pa : pb;
          for (size_t r = 0; r < rows_per_tile; ++r)
            for (size_t j = 0; j < n; ++j) tile[r * n + j] = row[j];
          for (size_t i4 = 0; i4 < e[4]; i4 += rows_per_tile) {
            const size_t count = (e[4] - i4 < rows_per_tile ? e[4] - i4 : rows_per_tile) * n;
            if (a_repeats) BinaryRun(tile, pb + i4 * n, true, true, count, out, f);
            else BinaryRun(pa + i4 * n, tile, true, true, count, out, f);
            out += count;
          }
        }
  return true;
}

// out[i] = f(a[ia], b[ib]) over the broadcast output, written row-major.
template <class T, class F>
void BroadcastBinary(const BroadcastPlan& p, const T* a, const T* b, T* out, F f) {
  if (TryRepeatedRowBroadcast(p, a, b, out, f)) return;
  switch (p.extent[5]) {
    case 1: BroadcastLoops<1>(p, a, b, out, f); break;
    case 2: BroadcastLoops<2>(p, a, b, out, f); break;
    case 3: BroadcastLoops<3>(p, a, b, out, f); break;
    case 4: BroadcastLoops<4>(p, a, b, out, f); break;
    default: BroadcastLoops<0>(p, a, b, out, f); break;
  }
}

// Clamps every element of out[0, n) to [lo, hi]; NaN stays NaN.
inline void ClampInPlace(float* out, size_t n, float lo, float hi) {
  if (lo == -std::numeric_limits<float>::infinity() && hi == std::numeric_limits<float>::infinity()) return;
  for (size_t i = 0; i < n; ++i) {
    const float v = out[i];
    out[i] = v < lo ? lo : (v > hi ? hi : v);
  }
}

template <class F>
void Unary(const float* in, float* out, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

inline float Logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_ELEMENTWISE_H_
