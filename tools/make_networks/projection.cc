#include "projection.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace zve {
namespace tools {

namespace {

// Standard normal values from 53-bit uniforms (Box-Muller). mt19937_64 is
// fully specified by the standard, std::normal_distribution is not, so the
// draw is the same with every standard library.
class Gaussian {
 public:
  explicit Gaussian(uint64_t seed) : engine_(seed) {}
  double operator()() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = Uniform();
    const double u2 = Uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double t = 6.283185307179586476925 * u2;
    spare_ = r * std::sin(t);
    has_spare_ = true;
    return r * std::cos(t);
  }

 private:
  double Uniform() {  // in (0, 1]
    return (static_cast<double>(engine_() >> 11) + 1.0) / 9007199254740992.0;
  }
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace

std::vector<float> ProjectionWeights() {
  const int n = kProjectionUsedCols;
  Gaussian gauss(kProjectionSeed);
  std::vector<std::vector<double>> rows(kProjectionRows, std::vector<double>(static_cast<size_t>(n)));
  for (auto& row : rows)
    for (double& v : row) v = gauss();
  // Modified Gram-Schmidt, two passes for orthogonality to double rounding.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (int pass = 0; pass < 2; ++pass)
      for (size_t j = 0; j < i; ++j) {
        double dot = 0.0;
        for (int k = 0; k < n; ++k) dot += rows[i][static_cast<size_t>(k)] * rows[j][static_cast<size_t>(k)];
        for (int k = 0; k < n; ++k) rows[i][static_cast<size_t>(k)] -= dot * rows[j][static_cast<size_t>(k)];
      }
    double norm = 0.0;
    for (double v : rows[i]) norm += v * v;
    norm = std::sqrt(norm);
    for (double& v : rows[i]) v /= norm;
  }
  std::vector<float> w(static_cast<size_t>(kProjectionRows) * kProjectionCols, 0.0f);
  for (int i = 0; i < kProjectionRows; ++i)
    for (int k = 0; k < n; ++k)
      w[static_cast<size_t>(i) * kProjectionCols + static_cast<size_t>(k)] =
          static_cast<float>(rows[static_cast<size_t>(i)][static_cast<size_t>(k)]);
  return w;
}

std::vector<float> ProjectionBias() { return std::vector<float>(kProjectionRows, 0.0f); }

bool WriteFloats(const std::string& path, const std::vector<float>& values, std::string* error) {
  std::vector<unsigned char> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &values[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<size_t>(b)] = static_cast<unsigned char>(u >> (8 * b));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::vector<float> Project(const std::vector<float>& weights, const std::vector<float>& bias, const float* x) {
  double norm = 0.0;
  for (int j = 0; j < kProjectionCols; ++j) norm += static_cast<double>(x[j]) * x[j];
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  std::vector<float> y(kProjectionRows);
  for (int i = 0; i < kProjectionRows; ++i) {
    double s = bias[static_cast<size_t>(i)];
    for (int j = 0; j < kProjectionCols; ++j)
      s += static_cast<double>(weights[static_cast<size_t>(i) * kProjectionCols + static_cast<size_t>(j)]) *
           (x[j] * inv);
    y[static_cast<size_t>(i)] = static_cast<float>(s);
  }
  return y;
}

}  // namespace tools
}  // namespace zve
