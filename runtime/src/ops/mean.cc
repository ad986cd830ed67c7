// MEAN: the mean over the axes listed by a constant int32 input.
#include "kernel_api.h"
#include "kernels/reduce_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareReduce(ctx, reference::ReduceKind::kMean); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalReduce(ctx, reference::ReduceKind::kMean); }

}  // namespace

const TfLiteRegistration* Register_MEAN() {
  static const TfLiteRegistration registration = {kOpMean, "MEAN", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
