// Steps shared by the window operators' files: the prepare of CONV_2D and
// DEPTHWISE_CONV_2D, the XNNPACK convolution they both bind, and the
// prepare and bind of the two pools.
#ifndef ZVE_RUNTIME_KERNELS_WINDOW_OP_H_
#define ZVE_RUNTIME_KERNELS_WINDOW_OP_H_

#include <xnnpack.h>

#include <memory>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {

// Prepare of a convolution: input [N, H, W, I], filter [O, KH, KW, I]
// (depthwise: [1, KH, KW, I * M]), optional bias [O], output [N, OH, OW, O].
// Fills `s` and sets the output shape.
inline TfLiteStatus PrepareConvolution(KernelContext& ctx, bool depthwise, WindowShape* s, int extra_inputs = 0) {
  if (CheckArity(ctx, 2, 3 + extra_inputs) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* filter = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  if (CheckFloat(ctx, input, "input", 4) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, filter, "filter", 4) != kTfLiteOk) return kTfLiteError;
  if (bias != nullptr && CheckFloat(ctx, bias, "bias", 1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, ctx.output(0), "output", -1) != kTfLiteOk) return kTfLiteError;
  s->batch = Dim(input, 0);
  s->in_h = Dim(input, 1);
  s->in_w = Dim(input, 2);
  s->in_c = Dim(input, 3);
  s->kernel_h = Dim(filter, 1);
  s->kernel_w = Dim(filter, 2);
  if (depthwise) {
    s->out_c = Dim(filter, 3);
    if (Dim(filter, 0) != 1) return ctx.Error("filter %s must have a leading extent of 1", ShapeString(filter).c_str());
    if (s->in_c <= 0 || s->out_c <= 0 || s->out_c % s->in_c != 0)
      return ctx.Error("filter %s has %d channels, not a positive multiple of the input's %d",
                       ShapeString(filter).c_str(), s->out_c, s->in_c);
    // The options' depth_multiplier is not checked: converters have written
    // inconsistent values there, and the filter's shape is what the kernel uses.
  } else {
    s->out_c = Dim(filter, 0);
    if (Dim(filter, 3) != s->in_c)
      return ctx.Error("filter %s has %d input channels, input %s has %d", ShapeString(filter).c_str(), Dim(filter, 3),
                       ShapeString(input).c_str(), s->in_c);
    if (s->out_c <= 0 || s->in_c <= 0)
      return ctx.Error("filter %s has an empty channel extent", ShapeString(filter).c_str());
  }
  if (bias != nullptr && Dim(bias, 0) != s->out_c)
    return ctx.Error("bias %s does not match %d output channels", ShapeString(bias).c_str(), s->out_c);
  if (ResolveWindow(ctx, /*use_dilation=*/true, s) != kTfLiteOk) return kTfLiteError;
  if (ResolveActivation(ctx, &s->act) != kTfLiteOk) return kTfLiteError;
  return ctx.SetOutputShape(0, {s->batch, s->out_h, s->out_w, s->out_c});
}

// True when a convolution node may take a fast kernel: the fast path is on,
// the output is not empty and filter and bias are constants (packed once).
inline bool ConvolutionFastPathPossible(KernelContext& ctx) {
  const TfLiteTensor* filter = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  return ctx.fast_path_allowed() && NumElements(ctx.output(0)) != 0 && IsConstant(filter) &&
         (bias == nullptr || IsConstant(bias));
}

// Creates and sets up XNNPACK's convolution for node inputs (input, filter,
// bias) and output 0 into state->op; leaves it null where XNNPACK does not
// take the case (the reference kernel runs then). Plain convolution:
// groups 1, flags 0; depthwise: groups = input channels, one input and M
// output channels per group, XNN_FLAG_DEPTHWISE_CONVOLUTION.
inline void BindXnnConvolution(KernelContext& ctx, const WindowShape& s, bool depthwise, XnnNodeState* state) {
  if (!XnnIndirectionFits(s) || !XnnpackReady()) return;
  const TfLiteTensor* filter = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  const uint32_t pad_bottom =
      static_cast<uint32_t>(PadAfter(s.in_h, s.out_h, s.kernel_h, s.stride_h, s.dilation_h, s.pad_top));
  const uint32_t pad_right =
      static_cast<uint32_t>(PadAfter(s.in_w, s.out_w, s.kernel_w, s.stride_w, s.dilation_w, s.pad_left));
  const uint32_t groups = depthwise ? static_cast<uint32_t>(s.in_c) : 1;
  const size_t group_in = depthwise ? 1 : static_cast<size_t>(s.in_c);
  const size_t group_out = depthwise ? static_cast<size_t>(s.out_c / s.in_c) : static_cast<size_t>(s.out_c);
  xnn_operator_t op = nullptr;
  if (xnn_create_convolution2d_nhwc_f32(
          static_cast<uint32_t>(s.pad_top), pad_right, pad_bottom, static_cast<uint32_t>(s.pad_left),
          static_cast<uint32_t>(s.kernel_h), static_cast<uint32_t>(s.kernel_w), static_cast<uint32_t>(s.stride_h),
          static_cast<uint32_t>(s.stride_w), static_cast<uint32_t>(s.dilation_h), static_cast<uint32_t>(s.dilation_w),
          groups, group_in, group_out, static_cast<size_t>(s.in_c), static_cast<size_t>(s.out_c), filter->data.f,
          bias != nullptr ? bias->data.f : nullptr, s.act.min, s.act.max,
          depthwise ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0, &op) != xnn_status_success)
    return;
  state->op = op;
  if (xnn_setup_convolution2d_nhwc_f32(op, static_cast<size_t>(s.batch), static_cast<size_t>(s.in_h),
                                       static_cast<size_t>(s.in_w), ctx.input(0)->data.f, ctx.output(0)->data.f,
                                       /*threadpool=*/nullptr) != xnn_status_success)
    state->Drop();
}

// State of MAX_POOL_2D and AVERAGE_POOL_2D.
struct PoolState : XnnNodeState {
  WindowShape shape;
  bool direct = false;  // the runtime's own kernel replaces `op` (MAX_POOL_2D on AArch64)
  bool FastPathReady() const override { return op != nullptr || direct; }
};

inline TfLiteStatus PreparePoolNode(KernelContext& ctx) {
  ctx.state().reset();
  auto state = std::make_unique<PoolState>();
  if (PreparePool(ctx, &state->shape) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

// Bind of a pool: `create(pad_top, pad_right, pad_bottom, pad_left, channels,
// &op)` makes the XNNPACK operator from the state's shape and `setup(op)`
// binds it to the node's tensors; the reference kernel runs where either
// fails or XNNPACK has no such pool.
template <typename Create, typename Setup>
TfLiteStatus BindPool(KernelContext& ctx, Create create, Setup setup) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  const WindowShape& s = state->shape;
  TfLiteTensor* output = ctx.output(0);
  // XNNPACK has no 1x1 pooling; the reference kernel copies (and clamps).
  if (!ctx.fast_path_allowed() || NumElements(output) == 0 || (s.kernel_h == 1 && s.kernel_w == 1) ||
      !XnnIndirectionFits(s) || !XnnpackReady())
    return kTfLiteOk;
  const uint32_t pad_bottom = static_cast<uint32_t>(PadAfter(s.in_h, s.out_h, s.kernel_h, s.stride_h, 1, s.pad_top));
  const uint32_t pad_right = static_cast<uint32_t>(PadAfter(s.in_w, s.out_w, s.kernel_w, s.stride_w, 1, s.pad_left));
  xnn_operator_t op = nullptr;
  if (create(static_cast<uint32_t>(s.pad_top), pad_right, pad_bottom, static_cast<uint32_t>(s.pad_left),
             static_cast<size_t>(s.in_c), &op) != xnn_status_success)
    return kTfLiteOk;
  state->op = op;
  if (setup(op) != xnn_status_success) state->Drop();
  return kTfLiteOk;
}

// Eval of a pool: the XNNPACK operator where bind made one, else `reference`.
inline TfLiteStatus EvalPool(KernelContext& ctx, void (*reference)(const WindowShape&, const float*, float*)) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success) return ctx.Error("XNNPACK pooling failed");
    return kTfLiteOk;
  }
  reference(state->shape, ctx.input(0)->data.f, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_WINDOW_OP_H_
