// DEPTHWISE_CONV_2D: NHWC float32 depthwise convolution with filter
// [1, KH, KW, I * M], optional bias, SAME/VALID padding, strides, dilation and
// a fused clamp activation. The depth multiplier M comes from the filter.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/reference/depthwise_conv.h"
#include "kernels/window_op.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

struct DepthwiseState : XnnNodeState {
  WindowShape shape;
};

TfLiteStatus Prepare(KernelContext& ctx) {
  ctx.state().reset();
  auto state = std::make_unique<DepthwiseState>();
  if (PrepareConvolution(ctx, /*depthwise=*/true, &state->shape) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

// Creates XNNPACK's depthwise convolution (groups = input channels, its
// [1, KH, KW, C] filter layout is the .tflite one) for constant weights.
TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<DepthwiseState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  if (ConvolutionFastPathPossible(ctx)) BindXnnConvolution(ctx, state->shape, /*depthwise=*/true, state);
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<DepthwiseState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success)
      return ctx.Error("XNNPACK depthwise convolution failed");
    return kTfLiteOk;
  }
  const TfLiteTensor* bias = ctx.input(2);
  reference::DepthwiseConv2D(state->shape, ctx.input(0)->data.f, ctx.input(1)->data.f,
                             bias != nullptr ? bias->data.f : nullptr, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_DEPTHWISE_CONV_2D() {
  static const TfLiteRegistration r = {kOpDepthwiseConv2D, "DEPTHWISE_CONV_2D", Prepare, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
