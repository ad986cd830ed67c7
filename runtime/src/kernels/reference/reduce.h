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
inline void Reduce(ReduceKind kind, const float* in, const int* shape, int rank,
                   const bool* reduced, float* out) {
  size_t extent[kMaxReduceRank];
  size_t out_stride[kMaxReduceRank];
  const int pad = kMaxReduceRank - rank;
  size_t out_count = 1;
  size_t reduce_count = 1;
  for (int k = kMaxReduceRank - 1; k >= 0; --k) {
    const int i = k - pad;
    const size_t d = i >= 0 ? static_cast<size_t>(shape[i]) : 1;
    const bool r = i >= 0 && reduced[i];
    extent[k] = d;
    out_stride[k] = r ? 0 : out_count;
    if (r) reduce_count *= d;
    else out_count *= d;
  }
  const float init = kind == ReduceKind::kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
  for (size_t i = 0; i < out_count; ++i) out[i] = init;
  const size_t* e = extent;
  const size_t* s = out_stride;
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3)
          for (size_t i4 = 0; i4 < e[4]; ++i4) {
            float* o = out + i0 * s[0] + i1 * s[1] + i2 * s[2] + i3 * s[3] + i4 * s[4];
            if (kind == ReduceKind::kMax) {
              for (size_t i5 = 0; i5 < e[5]; ++i5) {
                float& dst = o[i5 * s[5]];
                const float v = *in++;
                // NaN propagates: once an output is NaN it stays NaN.
                if (v > dst || v != v) dst = v;
              }
            } else {
              for (size_t i5 = 0; i5 < e[5]; ++i5) o[i5 * s[5]] += *in++;
            }
          }
  if (kind == ReduceKind::kMean) {
    const float scale = reduce_count > 0 ? 1.0f / static_cast<float>(reduce_count)
                                         : std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < out_count; ++i) out[i] *= scale;
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_REDUCE_H_
