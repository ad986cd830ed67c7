// Plain reference fully connected kernel (float32).
#ifndef ZVE_RUNTIME_KERNELS_REFERENCE_FULLY_CONNECTED_H_
#define ZVE_RUNTIME_KERNELS_REFERENCE_FULLY_CONNECTED_H_

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace reference {

// output[b, u] = act(bias[u] + sum over i of input[b, i] * weights[u, i])
// for b < batch, u < units; weights [units, input_size], bias [units] or null.
// Writes every element of output [batch, units].
void FullyConnected(int batch, int input_size, int units, const float* input, const float* weights, const float* bias,
                    const ActivationRange& act, float* output);

}  // namespace reference
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REFERENCE_FULLY_CONNECTED_H_
