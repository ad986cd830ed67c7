// DIV: the quotient of two tensors, broadcast NumPy-style, then the fused activation.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareBinary(ctx, BinaryKind::kDiv); }
TfLiteStatus Bind(KernelContext& ctx) { return BindBinary(ctx, BinaryKind::kDiv); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalBinary(ctx, BinaryKind::kDiv); }

}  // namespace

const TfLiteRegistration* Register_DIV() {
  static const TfLiteRegistration registration = {kOpDiv, "DIV", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
