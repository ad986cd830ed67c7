// SOFTMAX: exp(beta * x) normalised over the innermost axis of a float32
// tensor of rank 1 or more.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/elementwise_ops.h"
#include "kernels/reference/softmax.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

constexpr size_t kXnnpackMinSoftmaxChannels = 8;

TfLiteStatus Prepare(KernelContext& ctx) {
  if (CheckInputsOutputs(ctx, 1, 1, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  if (CheckType(ctx, in, "input 0", kTfLiteFloat32) != kTfLiteOk ||
      CheckType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk)
    return kTfLiteError;
  if (NumDims(in) < 1) return ctx.Error("input 0 must have rank 1 or more, is a scalar");
  return ctx.SetOutputShape(0, Shape(in));
}

void RowsAndChannels(const TfLiteTensor* t, size_t* rows, size_t* channels) {
  *channels = static_cast<size_t>(Dim(t, NumDims(t) - 1));
  *rows = *channels > 0 ? NumElements(t) / *channels : 0;
}

TfLiteStatus Bind(KernelContext& ctx) {
  ctx.state().reset();
  const TfLiteTensor* in = ctx.input(0);
  size_t rows, channels;
  RowsAndChannels(in, &rows, &channels);
  // XNNPACK's softmax has no beta; other betas take the reference kernel.
  // Its per-row set-up outweighs the work on rows of a few channels (the two
  // of a face / no-face score), where the plain loop is faster.
  if (!ctx.fast_path_allowed() || ctx.options().beta != 1.0f || rows == 0 || channels < kXnnpackMinSoftmaxChannels ||
      !XnnpackReady())
    return kTfLiteOk;
  xnn_operator_t op = nullptr;
  if (xnn_create_softmax_nc_f32(channels, channels, channels, 0, &op) != xnn_status_success) return kTfLiteOk;
  if (xnn_setup_softmax_nc_f32(op, rows, in->data.f, ctx.output(0)->data.f, nullptr) != xnn_status_success) {
    xnn_delete_operator(op);
    return kTfLiteOk;
  }
  auto state = std::make_unique<XnnOperatorState>();
  state->op = op;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  bool ran = false;
  if (RunXnnOperator(ctx, &ran) != kTfLiteOk) return kTfLiteError;
  if (ran) return kTfLiteOk;
  const TfLiteTensor* in = ctx.input(0);
  size_t rows, channels;
  RowsAndChannels(in, &rows, &channels);
  if (rows == 0) return kTfLiteOk;
  reference::Softmax(in->data.f, ctx.output(0)->data.f, rows, channels, ctx.options().beta);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_SOFTMAX() {
  static const TfLiteRegistration registration = {kOpSoftmax, "SOFTMAX", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
