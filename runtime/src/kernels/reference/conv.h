// Plain reference convolution kernels (NHWC, float32).
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_CONV_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_CONV_H_

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace reference {

// output[b, y, x, o] = act(bias[o] + sum over (ky, kx, i) of
//   input[b, y*stride_h - pad_top + ky*dilation_h, x*stride_w - pad_left + kx*dilation_w, i]
//   * filter[o, ky, kx, i]), positions outside the input counting as zero.
// Filter layout [out_c, kernel_h, kernel_w, in_c]; bias [out_c] or null.
// Writes every element of output [batch, out_h, out_w, out_c].
void Conv2D(const WindowShape& s, const float* input, const float* filter, const float* bias, float* output);

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_CONV_H_
