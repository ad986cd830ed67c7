#include "kernels/optimized/prelu.h"

#if defined(__aarch64__) && defined(__ARM_NEON)
#define ZVE_PRELU_NEON 1
#include <arm_neon.h>
#endif

namespace tflite {
namespace rt {
namespace optimized {

std::unique_ptr<ChannelPrelu> ChannelPrelu::Create(const float* slopes, int channels) {
#if defined(ZVE_PRELU_NEON)
  if (channels <= 0) return nullptr;
  std::unique_ptr<ChannelPrelu> p(new ChannelPrelu());
  p->channels_ = static_cast<size_t>(channels);
  size_t period = p->channels_;
  while (period % 4 != 0) period += p->channels_;
  p->pattern_.resize(period);
  for (size_t i = 0; i < period; ++i) p->pattern_[i] = slopes[i % p->channels_];
  return p;
#else
  (void)slopes;
  (void)channels;
  return nullptr;
#endif
}

void ChannelPrelu::Run(const float* input, float* output, size_t rows) const {
#if defined(ZVE_PRELU_NEON)
  const size_t total = rows * channels_, period = pattern_.size();
  const float* slope = pattern_.data();
  const size_t whole = total / period;
  const float* src = input;
  float* dst = output;
  // Two vectors per step where the period allows (it is 4 only when the
  // channels are 1, 2 or 4).
  const size_t pairs = period / 8, odd = period % 8;
  for (size_t n = 0; n < whole; ++n) {
    const float* sl = slope;
    for (size_t k = 0; k < pairs; ++k, src += 8, dst += 8, sl += 8) {
      const float32x4_t v0 = vld1q_f32(src), v1 = vld1q_f32(src + 4);
      const float32x4_t s0 = vmulq_f32(v0, vld1q_f32(sl)), s1 = vmulq_f32(v1, vld1q_f32(sl + 4));
      // v >= 0 is false for NaN, which then takes v * slope, as the
      // reference does.
      vst1q_f32(dst, vbslq_f32(vcgezq_f32(v0), v0, s0));
      vst1q_f32(dst + 4, vbslq_f32(vcgezq_f32(v1), v1, s1));
    }
    if (odd != 0) {
      const float32x4_t v = vld1q_f32(src);
      vst1q_f32(dst, vbslq_f32(vcgezq_f32(v), v, vmulq_f32(v, vld1q_f32(sl))));
      src += 4;
      dst += 4;
    }
  }
  size_t i = whole * period;
  // Less than one period left; it starts on channel 0.
  for (size_t k = 0; i < total; ++i, ++k) {
    const float v = input[i];
    output[i] = v >= 0.0f ? v : v * slope[k];
  }
#else
  (void)input;
  (void)output;
  (void)rows;
#endif
}

}  // namespace optimized
}  // namespace rt
}  // namespace tflite
