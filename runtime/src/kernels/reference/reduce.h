// Plain reference kernels for SUM, REDUCE_MAX and MEAN over a set of axes.
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_REDUCE_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_REDUCE_H_

#include <cstddef>
#include <limits>

namespace tflite {
namespace rt {
namespace reference {

constexpr int kMaxReduceRank = 6;

enum class ReduceKind { kSum, kMax, kMean };

// Reduces `in` (row-major, `shape` of `rank` <= kMaxReduceRank) over the
// axes with reduced[axis] true. The output holds the kept axes in order (its layout is
// the same with or without keep_dims). An empty reduction gives 0 for SUM,
// -infinity for REDUCE_MAX and NaN for MEAN.
// The loops over the outer dimensions of a collapsed reduction (see Reduce);
// N > 0 fixes the innermost length at compile time for short runs.
template <size_t N>
void ReduceLoops(bool is_max, bool inner_reduced, const size_t* e, const size_t* s, const float* in, float* out) {
  const size_t len = N > 0 ? N : e[5];
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3)
          for (size_t i4 = 0; i4 < e[4]; ++i4) {
            float* o = out + i0 * s[0] + i1 * s[1] + i2 * s[2] + i3 * s[3] + i4 * s[4];
            if (inner_reduced) {
              float acc = *o;
              if (is_max) {
                // NaN propagates: once the running value is NaN it stays.
                for (size_t i = 0; i < len; ++i) acc = (in[i] > acc || in[i] != in[i]) ? in[i] : acc;
              } else {
                for (size_t i = 0; i < len; ++i) acc += in[i];
              }
              *o = acc;
            } else if (is_max) {
              for (size_t i = 0; i < len; ++i) o[i] = (in[i] > o[i] || in[i] != in[i]) ? in[i] : o[i];
            } else {
              for (size_t i = 0; i < len; ++i) o[i] += in[i];
            }
            in += len;
          }
}

inline void Reduce(ReduceKind kind, const float* in, const int* shape, int rank, const bool* reduced, float* out) {
  // Drop extent-1 axes and merge neighbours that are both reduced or both
  // kept; the innermost loop then runs over one contiguous stretch.
  size_t extent[kMaxReduceRank];
  bool red[kMaxReduceRank];
  int n = 0;
  size_t out_count = 1;
  size_t reduce_count = 1;
  for (int i = 0; i < rank; ++i) {
    const size_t d = static_cast<size_t>(shape[i]);
    if (reduced[i]) reduce_count *= d;
    else out_count *= d;
    if (d == 1) continue;
    if (n > 0 && red[n - 1] == reduced[i]) {
      extent[n - 1] *= d;
    } else {
      extent[n] = d;
      red[n] = reduced[i];
      ++n;
    }
  }
  const float init = kind == ReduceKind::kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
  for (size_t i = 0; i < out_count; ++i) out[i] = init;
  if (out_count > 0 && reduce_count > 0) {
    // Right-align into kMaxReduceRank slots; output strides are 0 along
    // reduced axes.
    size_t e[kMaxReduceRank];
    size_t s[kMaxReduceRank];
    const int pad = kMaxReduceRank - n;
    size_t stride = 1;
    for (int k = kMaxReduceRank - 1; k >= 0; --k) {
      const int i = k - pad;
      e[k] = i >= 0 ? extent[i] : 1;
      const bool r = i >= 0 && red[i];
      s[k] = r ? 0 : stride;
      if (!r) stride *= e[k];
    }
    const bool inner_reduced = n > 0 && red[n - 1];
    const bool is_max = kind == ReduceKind::kMax;
    switch (e[5]) {
      case 1: ReduceLoops<1>(is_max, inner_reduced, e, s, in, out); break;
      case 2: ReduceLoops<2>(is_max, inner_reduced, e, s, in, out); break;
      case 3: ReduceLoops<3>(is_max, inner_reduced, e, s, in, out); break;
      case 4: ReduceLoops<4>(is_max, inner_reduced, e, s, in, out); break;
      default: ReduceLoops<0>(is_max, inner_reduced, e, s, in, out); break;
    }
  }
  if (kind == ReduceKind::kMean) {
    const float scale =
        reduce_count > 0 ? 1.0f / static_cast<float>(reduce_count) : std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < out_count; ++i) out[i] *= scale;
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_REDUCE_H_
