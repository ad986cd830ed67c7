// EXP: e^x for every element of a float32 tensor.
#include "kernel_api.h"
#include "kernels/elementwise_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareUnary(ctx, UnaryKind::kExp); }
TfLiteStatus Bind(KernelContext& ctx) { return BindUnary(ctx, UnaryKind::kExp); }
TfLiteStatus Eval(KernelContext& ctx) { return EvalUnary(ctx, UnaryKind::kExp); }

}  // namespace

const TfLiteRegistration* Register_EXP() {
  static const TfLiteRegistration registration = {kOpExp, "EXP", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
