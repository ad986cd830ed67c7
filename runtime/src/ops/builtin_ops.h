// Declares `Register_<OPNAME>()` for every kernel listed in builtin_ops.def.
#ifndef ZVE_RUNTIME_OPS_BUILTIN_OPS_H_
#define ZVE_RUNTIME_OPS_BUILTIN_OPS_H_

#include "kernel_api.h"

namespace tflite {
namespace rt {
namespace ops {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) const TfLiteRegistration* Register_##NAME();
#include "ops/builtin_ops.def"
#undef ZRT_OP

// Not a model's operator: what the graph makes of a CONV_2D whose only
// reader is a PRELU with one slope per output channel (inputs: input,
// filter, bias or -1, slopes).
const TfLiteRegistration* Register_CONV_2D_PRELU();
}  // namespace ops
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_OPS_BUILTIN_OPS_H_
