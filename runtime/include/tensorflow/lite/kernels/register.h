#ifndef TENSORFLOW_LITE_KERNELS_REGISTER_H_
#define TENSORFLOW_LITE_KERNELS_REGISTER_H_

#include <vector>

#include "tensorflow/lite/core/api/op_resolver.h"

namespace tflite {
namespace ops {
namespace builtin {

// Resolves every builtin operator that this runtime implements.
class BuiltinOpResolver : public OpResolver {
 public:
  BuiltinOpResolver();
  const TfLiteRegistration* FindOp(int builtin_code, int version) const override;

 private:
  std::vector<const TfLiteRegistration*> kernels_;
};

}  // namespace builtin
}  // namespace ops
}  // namespace tflite

#endif  // TENSORFLOW_LITE_KERNELS_REGISTER_H_
