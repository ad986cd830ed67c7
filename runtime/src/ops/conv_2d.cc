// CONV_2D: NHWC float32 convolution with filter [O, KH, KW, I], optional bias,
// SAME/VALID padding, strides, dilation and a fused clamp activation.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/conv_direct.h"
#include "kernels/reference/conv.h"
#include "kernels/window_op.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

struct ConvState : XnnNodeState {
  WindowShape shape;
  std::unique_ptr<optimized::DirectConv> direct;  // replaces `op` where supported
  bool FastPathReady() const override { return op != nullptr || direct != nullptr; }
};

TfLiteStatus Prepare(KernelContext& ctx) {
  ctx.state().reset();
  auto state = std::make_unique<ConvState>();
  if (PrepareConvolution(ctx, /*depthwise=*/false, &state->shape) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

// For constant weights: packs them for the direct kernel where the CPU
// runs it, else creates the XNNPACK operator when XNNPACK takes the case;
// otherwise the reference kernel runs.
TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<ConvState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  state->direct.reset();
  if (!ConvolutionFastPathPossible(ctx)) return kTfLiteOk;
  const WindowShape& s = state->shape;
  if (optimized::GetConvEngine() != optimized::ConvEngine::kXnnpack) {
    const TfLiteTensor* bias = ctx.input(2);
    state->direct =
        optimized::DirectConv::Create(s, ctx.input(1)->data.f, bias != nullptr ? bias->data.f : nullptr);
    if (state->direct != nullptr) return kTfLiteOk;
  }
  BindXnnConvolution(ctx, s, /*depthwise=*/false, state);
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<ConvState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->direct != nullptr && ctx.fast_path_allowed()) {
    state->direct->Run(ctx.input(0)->data.f, ctx.output(0)->data.f);
    return kTfLiteOk;
  }
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success)
      return ctx.Error("XNNPACK convolution failed");
    return kTfLiteOk;
  }
  const TfLiteTensor* bias = ctx.input(2);
  reference::Conv2D(state->shape, ctx.input(0)->data.f, ctx.input(1)->data.f,
                    bias != nullptr ? bias->data.f : nullptr, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_CONV_2D() {
  static const TfLiteRegistration r = {kOpConv2D, "CONV_2D", Prepare, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
