// Shared prepare / eval of SUM, REDUCE_MAX and MEAN: a float32 input of rank
// up to 6 and a constant int32 list of axes (negative counts from the end,
// repeats allowed); keep_dims keeps the reduced axes with extent 1.
#ifndef ZVE_RUNTIME_KERNELS_REDUCE_OPS_H_
#define ZVE_RUNTIME_KERNELS_REDUCE_OPS_H_

#include "kernel_api.h"
#include "kernels/reference/reduce.h"

namespace tflite {
namespace rt {

TfLiteStatus PrepareReduce(KernelContext& ctx, reference::ReduceKind kind);
TfLiteStatus EvalReduce(KernelContext& ctx, reference::ReduceKind kind);

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_REDUCE_OPS_H_
