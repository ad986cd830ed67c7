// TANH: tanh(x) for every element of a float32 tensor.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareUnary(ctx, UnaryKind::kTanh); }
TfLiteStatus Bind(KernelContext& ctx) { return BindUnary(ctx, UnaryKind::kTanh); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalUnary(ctx, UnaryKind::kTanh); }

}  // namespace

const TfLiteRegistration* Register_TANH() {
  static const TfLiteRegistration registration = {kOpTanh, "TANH", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
