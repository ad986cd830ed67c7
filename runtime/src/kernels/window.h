// Geometry shared by the sliding-window operators (convolutions and pools):
// output extents and padding as TensorFlow computes them, and the clamp range
// of a fused activation.
#ifndef ZVE_RUNTIME_KERNELS_WINDOW_H_
#define ZVE_RUNTIME_KERNELS_WINDOW_H_

#include <limits>

#include "kernel_api.h"

namespace tflite {
namespace rt {

// One spatial axis of a window operator.
struct WindowAxis {
  int out = 0;         // output extent; <= 0 when the window does not fit
  int pad_before = 0;  // implicit zeros before the first input element
  int pad_after = 0;   // and after the last one
  // The padded extent, the window or a stride spans more than kMaxWindowSpan
  // positions; the kernels' int index arithmetic is safe below that.
  bool too_large = false;
};

constexpr long long kMaxWindowSpan = 1LL << 28;

// TensorFlow's rule: SAME gives ceil(in / stride) outputs, VALID
// ceil((in - effective_kernel + 1) / stride); the padding needed to reach that
// is split with the smaller half before. Arguments must be positive.
inline WindowAxis ComputeWindowAxis(Padding padding, int in, int kernel, int stride, int dilation) {
  WindowAxis a;
  const long long effective = static_cast<long long>(kernel - 1) * dilation + 1;
  if (effective > kMaxWindowSpan || stride > kMaxWindowSpan || in > kMaxWindowSpan) {
    a.too_large = true;
    return a;
  }
  long long out;
  if (padding == Padding::kSame) {
    out = (static_cast<long long>(in) + stride - 1) / stride;
  } else {
    out = (static_cast<long long>(in) - effective + stride) / stride;
  }
  if (out <= 0 || out > std::numeric_limits<int>::max()) {
    a.out = out > 0 ? -1 : 0;
    return a;
  }
  a.out = static_cast<int>(out);
  if ((out - 1) * stride + effective > kMaxWindowSpan) {
    a.too_large = true;
    return a;
  }
  long long total = (out - 1) * stride + effective - in;
  if (total < 0) total = 0;
  a.pad_before = static_cast<int>(total / 2);
  a.pad_after = static_cast<int>(total - total / 2);
  return a;
}

// Clamp range of a fused activation.
struct ActivationRange {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
};

// True when the range clips anything (a kernel may skip the clamp otherwise).
inline bool HasRange(const ActivationRange& r) {
  return r.min != -std::numeric_limits<float>::infinity() || r.max != std::numeric_limits<float>::infinity();
}

// Fills `range` for the activations a window operator can fuse; false for
// the others (TANH, SIGN_BIT, unknown codes).
inline bool GetActivationRange(Activation activation, ActivationRange* range) {
  *range = ActivationRange();
  switch (activation) {
    case Activation::kNone: return true;
    case Activation::kRelu: range->min = 0.0f; return true;
    case Activation::kReluN1To1:
      range->min = -1.0f;
      range->max = 1.0f;
      return true;
    case Activation::kRelu6:
      range->min = 0.0f;
      range->max = 6.0f;
      return true;
    default: return false;
  }
}

inline const char* ActivationName(Activation activation) {
  switch (activation) {
    case Activation::kNone: return "NONE";
    case Activation::kRelu: return "RELU";
    case Activation::kReluN1To1: return "RELU_N1_TO_1";
    case Activation::kRelu6: return "RELU6";
    case Activation::kTanh: return "TANH";
    case Activation::kSignBit: return "SIGN_BIT";
  }
  return "unknown";
}

// Sizes and geometry of one NHWC window operator, as the kernels take them.
struct WindowShape {
  int batch = 1;
  int in_h = 0, in_w = 0, in_c = 0;
  int out_h = 0, out_w = 0, out_c = 0;
  int kernel_h = 1, kernel_w = 1;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int pad_top = 0, pad_left = 0;
  ActivationRange act;
};

// The input span [begin, end) under output position `out` of a pool along
// one axis, clipped to the input (empty when end <= begin).
struct PoolSpan {
  int begin, end;
};
inline PoolSpan PoolSpanAt(int out, int stride, int pad, int kernel, int extent) {
  const int origin = out * stride - pad;
  return {origin > 0 ? origin : 0, origin + kernel < extent ? origin + kernel : extent};
}

// Keeps NaN as NaN so that a fault upstream stays visible.
inline float Clamp(float v, const ActivationRange& r) { return v < r.min ? r.min : (v > r.max ? r.max : v); }

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_WINDOW_H_
