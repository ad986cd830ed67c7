// MAX_POOL_2D in NEON on AArch64 (the detection networks' pools: 2 x 2 and
// 3 x 3 windows, stride 2, over 10 to 64 channels). Same numbers as
// XNNPACK's NEON kernel, which it replaces: FMAX over the window (NaN if
// any value is NaN, +0 over -0), then FMAX with the clamp's minimum and FMIN
// with its maximum. The reference kernel differs only there: it skips NaN
// and keeps the first of -0 and +0.
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_MAX_POOL_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_MAX_POOL_H_

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace optimized {

// True when this build has the kernel.
bool MaxPoolSupported();
// reference::MaxPool2D's contract for NHWC float32 (but for NaN and the
// sign of zero, above); allocates nothing. Does nothing where
// MaxPoolSupported() is false.
void MaxPool2D(const WindowShape& s, const float* input, float* output);

}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_MAX_POOL_H_
