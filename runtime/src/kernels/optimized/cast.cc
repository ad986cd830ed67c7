/*
 * Converts bytes to floats sixteen at a time with a scalar tail under AArch64 NEON; in other
 * builds it returns false and the caller has to convert.
 */
#include "kernels/optimized/cast.h"

#if defined(__aarch64__) && defined(__ARM_NEON)
#define ZVE_CAST_NEON 1
#include <arm_neon.h>
#endif

namespace tflite {
namespace rt {
namespace optimized {

bool CastU8ToF32(const uint8_t* in, float* out, size_t n) {
#if defined(ZVE_CAST_NEON)
  size_t i = 0;
  // Sixteen bytes widened to 16-bit, then to 32-bit integers, then converted.
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t b = vld1q_u8(in + i);
    const uint16x8_t lo = vmovl_u8(vget_low_u8(b)), hi = vmovl_high_u8(b);
    vst1q_f32(out + i, vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo))));
    vst1q_f32(out + i + 4, vcvtq_f32_u32(vmovl_high_u16(lo)));
    vst1q_f32(out + i + 8, vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi))));
    vst1q_f32(out + i + 12, vcvtq_f32_u32(vmovl_high_u16(hi)));
  }
  // Handles the last n % 16 elements: for n = 21 the vector loop writes 0 to 15 and this one 16 to
  // 20.
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
  return true;
#else
  (void)in;
  (void)out;
  (void)n;
  return false;
#endif
}

}  // namespace optimized
}  // namespace rt
}  // namespace tflite
