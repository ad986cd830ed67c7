// Operator options: which options table each builtin operator carries, and
// decoding one operator's table into OpOptions with its values checked.
#ifndef ZVE_RUNTIME_OPERATOR_OPTIONS_H_
#define ZVE_RUNTIME_OPERATOR_OPTIONS_H_

#include "kernel_api.h"
#include "tflite_subset_generated.h"

namespace tflite {
namespace rt {

// Fills `out` from the options table of `op` (builtin operator `code`).
// Returns null on success or a description of what is wrong: a table of
// another type, an invalid padding or fused activation, strides or dilations
// below 1. Options of operators the runtime does not run are not checked.
const char* DecodeOptions(int code, const fb::Operator* op, OpOptions* out);

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_OPERATOR_OPTIONS_H_
