// Plain reference depthwise convolution (NHWC, float32).
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_DEPTHWISE_CONV_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_DEPTHWISE_CONV_H_

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace reference {

// Each input channel i feeds the depth_multiplier = out_c / in_c output
// channels o = i * depth_multiplier + m:
// output[b, y, x, o] = act(bias[o] + sum over (ky, kx) of
//   input[b, iy, ix, i] * filter[0, ky, kx, o]), outside positions counting as zero.
// Filter layout [1, kernel_h, kernel_w, out_c]; bias [out_c] or null.
// Requires out_c to be a multiple of in_c. Writes every output element.
void DepthwiseConv2D(const WindowShape& s, const float* input, const float* filter, const float* bias, float* output);

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_DEPTHWISE_CONV_H_
