// SUB: the difference of two tensors, broadcast NumPy-style, then the fused activation.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareBinary(ctx, BinaryKind::kSub); }
TfLiteStatus Bind(KernelContext& ctx) { return BindBinary(ctx, BinaryKind::kSub); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalBinary(ctx, BinaryKind::kSub); }

}  // namespace

const TfLiteRegistration* Register_SUB() {
  static const TfLiteRegistration registration = {kOpSub, "SUB", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
