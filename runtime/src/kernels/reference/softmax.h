// Plain reference softmax over the innermost axis.
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_SOFTMAX_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_SOFTMAX_H_

#include <cmath>
#include <cstddef>

namespace tflite {
namespace rt {
namespace reference {

// out[r, c] = exp(beta * (in[r, c] - max_r)) / sum_c exp(beta * (in[r, c] - max_r)),
// for `rows` rows of `channels` values; subtracting the row maximum keeps
// exp from overflowing.
inline void Softmax(const float* in, float* out, size_t rows, size_t channels, float beta) {
  for (size_t r = 0; r < rows; ++r) {
    const float* x = in + r * channels;
    float* y = out + r * channels;
    float max = x[0];
    for (size_t c = 1; c < channels; ++c) max = x[c] > max ? x[c] : max;
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      y[c] = std::exp(beta * (x[c] - max));
      sum += y[c];
    }
    const float scale = 1.0f / sum;
    for (size_t c = 0; c < channels; ++c) y[c] *= scale;
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_SOFTMAX_H_
