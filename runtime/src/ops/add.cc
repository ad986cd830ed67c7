// ADD: the sum of two tensors, broadcast NumPy-style, then the fused activation.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareBinary(ctx, BinaryKind::kAdd); }
TfLiteStatus Bind(KernelContext& ctx) { return BindBinary(ctx, BinaryKind::kAdd); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalBinary(ctx, BinaryKind::kAdd); }

}  // namespace

const TfLiteRegistration* Register_ADD() {
  static const TfLiteRegistration registration = {kOpAdd, "ADD", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
