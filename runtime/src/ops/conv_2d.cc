// CONV_2D: NHWC float32 convolution with filter [O, KH, KW, I], optional bias,
// SAME/VALID padding, strides, dilation and a fused clamp activation.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/conv_direct.h"
#include "kernels/reference/conv.h"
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
  if (CheckArity(ctx, 2, 3) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* filter = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  if (CheckFloat(ctx, input, "input", 4) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, filter, "filter", 4) != kTfLiteOk) return kTfLiteError;
  if (bias != nullptr && CheckFloat(ctx, bias, "bias", 1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, ctx.output(0), "output", -1) != kTfLiteOk) return kTfLiteError;

  auto state = std::make_unique<ConvState>();
  WindowShape& s = state->shape;
  s.batch = Dim(input, 0);
  s.in_h = Dim(input, 1);
  s.in_w = Dim(input, 2);
  s.in_c = Dim(input, 3);
  s.out_c = Dim(filter, 0);
  s.kernel_h = Dim(filter, 1);
  s.kernel_w = Dim(filter, 2);
  if (Dim(filter, 3) != s.in_c)
    return ctx.Error("filter %s has %d input channels, input %s has %d", ShapeString(filter).c_str(),
                     Dim(filter, 3), ShapeString(input).c_str(), s.in_c);
  if (s.out_c <= 0 || s.in_c <= 0)
    return ctx.Error("filter %s has an empty channel extent", ShapeString(filter).c_str());
  if (bias != nullptr && Dim(bias, 0) != s.out_c)
    return ctx.Error("bias %s does not match %d output channels", ShapeString(bias).c_str(), s.out_c);
  if (ResolveWindow(ctx, /*use_dilation=*/true, &s) != kTfLiteOk) return kTfLiteError;
  if (ResolveActivation(ctx, &s.act) != kTfLiteOk) return kTfLiteError;
  if (ctx.SetOutputShape(0, {s.batch, s.out_h, s.out_w, s.out_c}) != kTfLiteOk) return kTfLiteError;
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
  const WindowShape& s = state->shape;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* filter = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  TfLiteTensor* output = ctx.output(0);
  if (!ctx.fast_path_allowed() || NumElements(output) == 0 || !IsConstant(filter) ||
      (bias != nullptr && !IsConstant(bias)))
    return kTfLiteOk;
  if (optimized::GetConvEngine() != optimized::ConvEngine::kXnnpack) {
    state->direct =
        optimized::DirectConv::Create(s, filter->data.f, bias != nullptr ? bias->data.f : nullptr);
    if (state->direct != nullptr) return kTfLiteOk;
  }
  if (!XnnIndirectionFits(s) || !XnnpackReady()) return kTfLiteOk;
  const uint32_t pad_bottom = static_cast<uint32_t>(
      PadAfter(s.in_h, s.out_h, s.kernel_h, s.stride_h, s.dilation_h, s.pad_top));
  const uint32_t pad_right = static_cast<uint32_t>(
      PadAfter(s.in_w, s.out_w, s.kernel_w, s.stride_w, s.dilation_w, s.pad_left));
  xnn_operator_t op = nullptr;
  if (xnn_create_convolution2d_nhwc_f32(
          static_cast<uint32_t>(s.pad_top), pad_right, pad_bottom, static_cast<uint32_t>(s.pad_left),
          static_cast<uint32_t>(s.kernel_h), static_cast<uint32_t>(s.kernel_w),
          static_cast<uint32_t>(s.stride_h), static_cast<uint32_t>(s.stride_w),
          static_cast<uint32_t>(s.dilation_h), static_cast<uint32_t>(s.dilation_w),
          /*groups=*/1, static_cast<size_t>(s.in_c), static_cast<size_t>(s.out_c),
          static_cast<size_t>(s.in_c), static_cast<size_t>(s.out_c), filter->data.f,
          bias != nullptr ? bias->data.f : nullptr, s.act.min, s.act.max, /*flags=*/0,
          &op) != xnn_status_success)
    return kTfLiteOk;
  state->op = op;
  if (xnn_setup_convolution2d_nhwc_f32(op, static_cast<size_t>(s.batch), static_cast<size_t>(s.in_h),
                                       static_cast<size_t>(s.in_w), input->data.f, output->data.f,
                                       /*threadpool=*/nullptr) != xnn_status_success)
    state->Drop();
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
