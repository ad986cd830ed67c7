// PReLU with one slope per channel of the last axis, in NEON on AArch64.
// Same numbers as reference::Prelu: v >= 0 ? v : v * slope, elementwise
// (NaN and -0 included).
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_PRELU_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_PRELU_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace tflite {
namespace rt {
namespace optimized {

class ChannelPrelu {
 public:
  // Null where this build has no NEON, or for channels <= 0. Copies the
  // `channels` slopes.
  static std::unique_ptr<ChannelPrelu> Create(const float* slopes, int channels);
  // output[i] from input[i] for `rows` rows of `channels` values; output may
  // be input. Allocates nothing.
  void Run(const float* input, float* output, size_t rows) const;

 private:
  ChannelPrelu() = default;
  size_t channels_ = 0;
  // The slopes repeated to lcm(channels, 4) values: a whole number of
  // vectors that starts every period on channel 0.
  std::vector<float> pattern_;
};

}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_PRELU_H_
