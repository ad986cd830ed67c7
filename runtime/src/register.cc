// BuiltinOpResolver: every kernel listed in ops/builtin_ops.def.
#include "tensorflow/lite/kernels/register.h"

#include "ops/builtin_ops.h"

namespace tflite {
namespace ops {
namespace builtin {

BuiltinOpResolver::BuiltinOpResolver() {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) kernels_.push_back(::tflite::rt::ops::Register_##NAME());
#include "ops/builtin_ops.def"
#undef ZRT_OP
}

const TfLiteRegistration* BuiltinOpResolver::FindOp(int builtin_code, int /*version*/) const {
  // Kernels implement every version of their operator's float semantics;
  // type checks in prepare reject what they do not cover.
  for (const TfLiteRegistration* r : kernels_)
    if (r != nullptr && r->builtin_code == builtin_code) return r;
  return nullptr;
}

}  // namespace builtin
}  // namespace ops
}  // namespace tflite
