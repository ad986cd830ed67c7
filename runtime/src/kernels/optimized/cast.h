// CAST from uint8 to float32 in NEON on AArch64 (the embedding network's
// first operator). Exact: every uint8 value is a float.
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_CAST_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_CAST_H_

#include <cstddef>
#include <cstdint>

namespace tflite {
namespace rt {
namespace optimized {

// Writes out[i] = in[i] for i < n and returns true, or returns false,
// writing nothing, in a build without NEON.
bool CastU8ToF32(const uint8_t* in, float* out, size_t n);

}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_CAST_H_
