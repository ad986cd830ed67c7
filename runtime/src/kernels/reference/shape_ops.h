// Plain reference kernels for the data-movement operators: TRANSPOSE, PAD,
// CONCATENATION and CAST. They move whole elements of any fixed size.
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_SHAPE_OPS_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_SHAPE_OPS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace tflite {
namespace rt {
namespace reference {

constexpr int kMaxShapeOpRank = 6;

// out[i0..i5] = in[index with dimension k of the output taken from dimension
// perm[k] of the input]. `shape` is the input's, `rank` <= kMaxShapeOpRank;
// perm is a permutation of 0..rank-1.
template <class T>
void Transpose(const T* in, const int* shape, int rank, const int* perm, T* out) {
  const int pad = kMaxShapeOpRank - rank;
  size_t in_stride[kMaxShapeOpRank];
  size_t s = 1;
  for (int k = rank - 1; k >= 0; --k) {
    in_stride[k] = s;
    s *= static_cast<size_t>(shape[k]);
  }
  // Output dimension k (padded) walks input dimension perm[k - pad].
  size_t extent[kMaxShapeOpRank];
  size_t stride[kMaxShapeOpRank];
  for (int k = 0; k < kMaxShapeOpRank; ++k) {
    if (k < pad) {
      extent[k] = 1;
      stride[k] = 0;
    } else {
      const int from = perm[k - pad];
      extent[k] = static_cast<size_t>(shape[from]);
      stride[k] = in_stride[from];
    }
  }
  const size_t* e = extent;
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3)
          for (size_t i4 = 0; i4 < e[4]; ++i4) {
            const T* p = in + i0 * stride[0] + i1 * stride[1] + i2 * stride[2] + i3 * stride[3] + i4 * stride[4];
            for (size_t i5 = 0; i5 < e[5]; ++i5) *out++ = p[i5 * stride[5]];
          }
}

// Copies `in` (`shape` of `rank` <= kMaxShapeOpRank, elements of
// `element_size` bytes) into the middle of `out`, which is
// `paddings[2k] + shape[k] + paddings[2k+1]` along dimension k (the layout of
// PAD's [rank, 2] paddings tensor); the border is zero bytes. Paddings are
// not negative.
inline void Pad(const void* in, const int* shape, int rank, const int* paddings, size_t element_size, void* out) {
  const int pad = kMaxShapeOpRank - rank;
  size_t in_extent[kMaxShapeOpRank];
  size_t out_extent[kMaxShapeOpRank];
  size_t lead[kMaxShapeOpRank];
  for (int k = 0; k < kMaxShapeOpRank; ++k) {
    const int i = k - pad;
    in_extent[k] = i >= 0 ? static_cast<size_t>(shape[i]) : 1;
    lead[k] = i >= 0 ? static_cast<size_t>(paddings[2 * i]) : 0;
    out_extent[k] = in_extent[k] + lead[k] + (i >= 0 ? static_cast<size_t>(paddings[2 * i + 1]) : 0);
  }
  size_t out_stride[kMaxShapeOpRank];
  size_t s = element_size;
  for (int k = kMaxShapeOpRank - 1; k >= 0; --k) {
    out_stride[k] = s;
    s *= out_extent[k];
  }
  std::memset(out, 0, s);
  const size_t row = in_extent[5] * element_size;
  if (row == 0) return;
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out) + lead[5] * element_size;
  const size_t* e = in_extent;
  for (size_t i0 = 0; i0 < e[0]; ++i0)
    for (size_t i1 = 0; i1 < e[1]; ++i1)
      for (size_t i2 = 0; i2 < e[2]; ++i2)
        for (size_t i3 = 0; i3 < e[3]; ++i3)
          for (size_t i4 = 0; i4 < e[4]; ++i4) {
            const size_t offset = (i0 + lead[0]) * out_stride[0] + (i1 + lead[1]) * out_stride[1] +
                                  (i2 + lead[2]) * out_stride[2] + (i3 + lead[3]) * out_stride[3] +
                                  (i4 + lead[4]) * out_stride[4];
            std::memcpy(dst + offset, src, row);
            src += row;
          }
}

// Joins inputs that agree in every dimension but the joined one. `outer` is
// the product of the dimensions before it; input i contributes
// `slice_bytes[i]` contiguous bytes per outer index (its extent along the
// joined axis times the product of the later dimensions times the element
// size).
inline void Concatenate(const std::vector<const void*>& inputs, const std::vector<size_t>& slice_bytes, size_t outer,
                        void* out) {
  auto* dst = static_cast<unsigned char*>(out);
  for (size_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const size_t n = slice_bytes[i];
      if (n == 0) continue;
      std::memcpy(dst, static_cast<const unsigned char*>(inputs[i]) + o * n, n);
      dst += n;
    }
  }
}

// One value converted as CAST does: a float to an integer type truncates
// toward zero and saturates at the type's range (NaN gives 0); anything to
// bool is "not zero"; integers wrap modulo the target's width.
template <class To, class From>
To CastValue(From v) {
  if constexpr (std::is_same<To, bool>::value) {
    return v != From(0);
  } else if constexpr (std::is_floating_point<From>::value && std::is_integral<To>::value) {
    if (std::isnan(v)) return To(0);
    const double d = static_cast<double>(v);
    if (d <= static_cast<double>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
    if (d >= static_cast<double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(d);
  } else if constexpr (std::is_integral<From>::value && std::is_integral<To>::value && std::is_signed<To>::value) {
    // Wraps without relying on implementation-defined narrowing.
    using U = typename std::make_unsigned<To>::type;
    return static_cast<To>(static_cast<U>(v));
  } else {
    return static_cast<To>(v);
  }
}

template <class To, class From>
void Cast(const From* in, To* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = CastValue<To>(in[i]);
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_SHAPE_OPS_H_
