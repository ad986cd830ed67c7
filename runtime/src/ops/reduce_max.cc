// REDUCE_MAX: the largest value over the axes listed by a constant int32 input.
#include "kernel_api.h"
#include "kernels/reduce_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareReduce(ctx, reference::ReduceKind::kMax); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalReduce(ctx, reference::ReduceKind::kMax); }

}  // namespace

const TfLiteRegistration* Register_REDUCE_MAX() {
  static const TfLiteRegistration registration = {kOpReduceMax, "REDUCE_MAX", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
