// MAXIMUM: the element-wise larger of two tensors, broadcast NumPy-style.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareBinary(ctx, BinaryKind::kMaximum); }
TfLiteStatus Bind(KernelContext& ctx) { return BindBinary(ctx, BinaryKind::kMaximum); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalBinary(ctx, BinaryKind::kMaximum); }

}  // namespace

const TfLiteRegistration* Register_MAXIMUM() {
  static const TfLiteRegistration registration = {kOpMaximum, "MAXIMUM", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
