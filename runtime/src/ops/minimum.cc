// MINIMUM: the element-wise smaller of two tensors, broadcast NumPy-style.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareBinary(ctx, BinaryKind::kMinimum); }
TfLiteStatus Bind(KernelContext& ctx) { return BindBinary(ctx, BinaryKind::kMinimum); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalBinary(ctx, BinaryKind::kMinimum); }

}  // namespace

const TfLiteRegistration* Register_MINIMUM() {
  static const TfLiteRegistration registration = {kOpMinimum, "MINIMUM", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
