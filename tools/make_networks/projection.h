// The fixed 128 x 256 projection of the normalised embedding outputs.
#ifndef ZVE_TOOLS_PROJECTION_H_
#define ZVE_TOOLS_PROJECTION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zve {
namespace tools {

constexpr int kProjectionRows = 128;
constexpr int kProjectionCols = 256;
// The embedding values that the projection uses (the rest are padding).
constexpr int kProjectionUsedCols = 192;
// Seed of the Gaussian rows; changing it changes every feature vector.
constexpr uint64_t kProjectionSeed = 20240611;

// Row-major 128 x 256: rows 0..127 orthonormal over columns 0..191 (Gram-
// Schmidt on Gaussian rows drawn from mt19937_64 with kProjectionSeed by
// Box-Muller), columns 192..255 zero.
std::vector<float> ProjectionWeights();
// 128 zeros.
std::vector<float> ProjectionBias();

// Writes `values` as raw little-endian float32; false on failure.
bool WriteFloats(const std::string& path, const std::vector<float>& values, std::string* error);

// y = W (x / |x|) + b over 256 inputs, as the library computes it.
std::vector<float> Project(const std::vector<float>& weights, const std::vector<float>& bias, const float* x256);

}  // namespace tools
}  // namespace zve

#endif  // ZVE_TOOLS_PROJECTION_H_
