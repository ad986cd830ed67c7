#include "kernels/reference/prelu.h"

#include <cstddef>

namespace tflite {
namespace rt {
namespace reference {

bool MakePreluShape(const std::vector<int>& input_dims, const std::vector<int>& alpha_dims, PreluShape* shape) {
  const int rank = static_cast<int>(input_dims.size());
  const int alpha_rank = static_cast<int>(alpha_dims.size());
  if (rank > PreluShape::kMaxRank || alpha_rank > rank) return false;
  *shape = PreluShape();
  shape->rank = rank;
  long long stride = 1;
  for (int k = rank - 1; k >= 0; --k) {
    shape->dims[k] = input_dims[static_cast<size_t>(k)];
    const int a = k - (rank - alpha_rank);
    const int extent = a >= 0 ? alpha_dims[static_cast<size_t>(a)] : 1;
    if (extent == shape->dims[k] && extent != 1) {
      shape->alpha_strides[k] = stride;
      stride *= extent;
    } else if (extent == 1) {
      shape->alpha_strides[k] = 0;
    } else {
      return false;
    }
  }
  return true;
}

void Prelu(const PreluShape& shape, const float* input, const float* alpha, float* output) {
  size_t total = 1;
  for (int k = 0; k < shape.rank; ++k) total *= static_cast<size_t>(shape.dims[k]);
  if (total == 0) return;
  // Walk the input in order, keeping a multi-index and the matching alpha offset.
  int index[PreluShape::kMaxRank] = {};
  long long a = 0;
  const int last = shape.rank - 1;
  for (size_t n = 0; n < total; ++n) {
    const float v = input[n];
    output[n] = v >= 0.0f ? v : v * alpha[a];
    for (int k = last; k >= 0; --k) {
      a += shape.alpha_strides[k];
      if (++index[k] < shape.dims[k]) break;
      a -= shape.alpha_strides[k] * shape.dims[k];
      index[k] = 0;
    }
  }
}

}  // namespace reference
}  // namespace rt
}  // namespace tflite
