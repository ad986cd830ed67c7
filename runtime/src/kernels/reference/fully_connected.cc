#include "kernels/reference/fully_connected.h"

#include <cstddef>

namespace tflite {
namespace rt {
namespace reference {

void FullyConnected(int batch, int input_size, int units, const float* input, const float* weights, const float* bias,
                    const ActivationRange& act, float* output) {
  for (int b = 0; b < batch; ++b) {
    const float* in = input + static_cast<size_t>(b) * input_size;
    for (int u = 0; u < units; ++u) {
      const float* w = weights + static_cast<size_t>(u) * input_size;
      float acc = bias != nullptr ? bias[u] : 0.0f;
      for (int i = 0; i < input_size; ++i) acc += in[i] * w[i];
      output[static_cast<size_t>(b) * units + u] = Clamp(acc, act);
    }
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite
