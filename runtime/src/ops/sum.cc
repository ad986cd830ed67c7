// SUM: the sum over the axes listed by a constant int32 input.
#include "kernel_api.h"
#include "kernels/reduce_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareReduce(ctx, reference::ReduceKind::kSum); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalReduce(ctx, reference::ReduceKind::kSum); }

}  // namespace

const TfLiteRegistration* Register_SUM() {
  static const TfLiteRegistration registration = {kOpSum, "SUM", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
