#include "kernels/optimized/transpose.h"

#include <cstddef>
#include <cstdint>

#if defined(__aarch64__) && defined(__ARM_NEON)
#define ZVE_TRANSPOSE_NEON 1
#include <arm_neon.h>
#endif

namespace tflite {
namespace rt {
namespace optimized {
namespace {

#if defined(ZVE_TRANSPOSE_NEON)

// out[b][a] = in[a][b] for in [rows][K], out [K][rows], K = 2, 3 or 4: four
// rows at a time, their K values split apart by one structure load.
template <int K>
void SplitColumns(const float* in, size_t rows, float* out) {
  size_t a = 0;
  for (; a + 4 <= rows; a += 4) {
    const float* p = in + a * K;
    if constexpr (K == 2) {
      const float32x4x2_t v = vld2q_f32(p);
      vst1q_f32(out + a, v.val[0]);
      vst1q_f32(out + rows + a, v.val[1]);
    } else if constexpr (K == 3) {
      const float32x4x3_t v = vld3q_f32(p);
      vst1q_f32(out + a, v.val[0]);
      vst1q_f32(out + rows + a, v.val[1]);
      vst1q_f32(out + 2 * rows + a, v.val[2]);
    } else {
      const float32x4x4_t v = vld4q_f32(p);
      vst1q_f32(out + a, v.val[0]);
      vst1q_f32(out + rows + a, v.val[1]);
      vst1q_f32(out + 2 * rows + a, v.val[2]);
      vst1q_f32(out + 3 * rows + a, v.val[3]);
    }
  }
  for (; a < rows; ++a)
    for (int b = 0; b < K; ++b) out[static_cast<size_t>(b) * rows + a] = in[a * K + b];
}

// The inverse: out[b][a] = in[a][b] for in [K][cols], out [cols][K].
template <int K>
void JoinColumns(const float* in, size_t cols, float* out) {
  size_t b = 0;
  for (; b + 4 <= cols; b += 4) {
    float* p = out + b * K;
    if constexpr (K == 2) {
      float32x4x2_t v;
      v.val[0] = vld1q_f32(in + b);
      v.val[1] = vld1q_f32(in + cols + b);
      vst2q_f32(p, v);
    } else if constexpr (K == 3) {
      float32x4x3_t v;
      v.val[0] = vld1q_f32(in + b);
      v.val[1] = vld1q_f32(in + cols + b);
      v.val[2] = vld1q_f32(in + 2 * cols + b);
      vst3q_f32(p, v);
    } else {
      float32x4x4_t v;
      v.val[0] = vld1q_f32(in + b);
      v.val[1] = vld1q_f32(in + cols + b);
      v.val[2] = vld1q_f32(in + 2 * cols + b);
      v.val[3] = vld1q_f32(in + 3 * cols + b);
      vst4q_f32(p, v);
    }
  }
  for (; b < cols; ++b)
    for (int a = 0; a < K; ++a) out[b * K + a] = in[static_cast<size_t>(a) * cols + b];
}

#endif  // ZVE_TRANSPOSE_NEON

}  // namespace

bool Transpose4(const void* in, const int* shape, int rank, const int* perm, void* out) {
#if defined(ZVE_TRANSPOSE_NEON)
  // Drop extents of 1, then merge output axes whose input axes follow each
  // other in memory: what is left is the permutation that really moves data.
  if (rank < 1 || rank > 6) return false;
  // The next input axis after `axis` that is not of extent 1 (rank if none).
  const auto next = [&](int axis) {
    int k = axis + 1;
    while (k < rank && shape[k] == 1) ++k;
    return k;
  };
  long long dims[6];
  int last[6], kept = 0;  // last: the input axis a kept output axis ends on
  int first[6];           // and the one it starts on
  for (int k = 0; k < rank; ++k) {
    const int from = perm[k];
    if (shape[from] == 1) continue;
    if (kept > 0 && next(last[kept - 1]) == from) {
      dims[kept - 1] *= shape[from];
      last[kept - 1] = from;
      continue;
    }
    dims[kept] = shape[from];
    first[kept] = last[kept] = from;
    ++kept;
  }
  // Two output axes whose input axes are in the opposite order: out
  // [B][A] from in [A][B], with dims = {B, A}.
  if (kept != 2 || first[0] < first[1]) return false;
  const size_t b = static_cast<size_t>(dims[0]), a = static_cast<size_t>(dims[1]);
  const float* src = static_cast<const float*>(in);
  float* dst = static_cast<float*>(out);
  switch (b) {
    case 2: SplitColumns<2>(src, a, dst); return true;
    case 3: SplitColumns<3>(src, a, dst); return true;
    case 4: SplitColumns<4>(src, a, dst); return true;
    default: break;
  }
  switch (a) {
    case 2: JoinColumns<2>(src, b, dst); return true;
    case 3: JoinColumns<3>(src, b, dst); return true;
    case 4: JoinColumns<4>(src, b, dst); return true;
    default: return false;
  }
#else
  (void)in;
  (void)shape;
  (void)rank;
  (void)perm;
  (void)out;
  return false;
#endif
}

}  // namespace optimized
}  // namespace rt
}  // namespace tflite
