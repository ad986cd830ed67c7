// ABS: |x| for every element of a float32 tensor.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareUnary(ctx, UnaryKind::kAbs); }
TfLiteStatus Bind(KernelContext& ctx) { return BindUnary(ctx, UnaryKind::kAbs); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalUnary(ctx, UnaryKind::kAbs); }

}  // namespace

const TfLiteRegistration* Register_ABS() {
  static const TfLiteRegistration registration = {kOpAbs, "ABS", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
