// RELU6: min(max(x, 0), 6) for every element of a float32 tensor.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareUnary(ctx, UnaryKind::kRelu6); }
TfLiteStatus Bind(KernelContext& ctx) { return BindUnary(ctx, UnaryKind::kRelu6); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalUnary(ctx, UnaryKind::kRelu6); }

}  // namespace

const TfLiteRegistration* Register_RELU6() {
  static const TfLiteRegistration registration = {kOpRelu6, "RELU6", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
