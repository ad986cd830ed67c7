// Plain reference PReLU (float32) with alpha broadcast onto the input.
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_PRELU_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_PRELU_H_

#include <vector>

namespace tflite {
namespace rt {
namespace reference {

// The input's shape and, per input axis, the step in alpha (0 on the axes
// where alpha is broadcast). Fixed size so that evaluation allocates nothing.
struct PreluShape {
  static constexpr int kMaxRank = 6;
  int rank = 0;
  int dims[kMaxRank] = {};
  long long alpha_strides[kMaxRank] = {};
};

// Builds the shape for alpha broadcast onto the input the NumPy way (shapes
// aligned at the last axis; an alpha extent is 1 or the input's). Returns
// false when alpha does not broadcast onto the input or a rank exceeds kMaxRank.
bool MakePreluShape(const std::vector<int>& input_dims, const std::vector<int>& alpha_dims, PreluShape* shape);

// output = input >= 0 ? input : input * alpha (alpha broadcast as `shape` says).
// Writes every element of the output, which has the input's shape.
void Prelu(const PreluShape& shape, const float* input, const float* alpha, float* output);

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_PRELU_H_
