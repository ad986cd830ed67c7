// LOGISTIC: 1 / (1 + e^-x) for every element of a float32 tensor.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareUnary(ctx, UnaryKind::kLogistic); }
TfLiteStatus Bind(KernelContext& ctx) { return BindUnary(ctx, UnaryKind::kLogistic); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalUnary(ctx, UnaryKind::kLogistic); }

}  // namespace

const TfLiteRegistration* Register_LOGISTIC() {
  static const TfLiteRegistration registration = {kOpLogistic, "LOGISTIC", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
