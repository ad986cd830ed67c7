// Plain reference pooling kernels (NHWC, float32).
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_POOLING_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_POOLING_H_

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace reference {

// Both pools look at the window of kernel_h x kernel_w input positions
// (y*stride_h - pad_top + ky, x*stride_w - pad_left + kx) clipped to the
// input, per channel; padding never takes part (dilation is ignored).
// Requires out_c == in_c. Writes every output element.

// Largest value in the window, then the activation clamp.
void MaxPool2D(const WindowShape& s, const float* input, float* output);

// Mean over the window's positions inside the input (padding is not
// counted), then the activation clamp.
void AveragePool2D(const WindowShape& s, const float* input, float* output);

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_POOLING_H_
