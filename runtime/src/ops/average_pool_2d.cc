// AVERAGE_POOL_2D: NHWC float32 pooling, the mean of each window's values
// inside the input (padding is not counted), SAME/VALID padding, strides and
// a fused clamp activation.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/reference/pooling.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

struct PoolState : XnnNodeState {
  WindowShape shape;
};

TfLiteStatus Prepare(KernelContext& ctx) {
  ctx.state().reset();
  auto state = std::make_unique<PoolState>();
  if (PreparePool(ctx, &state->shape) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  const WindowShape& s = state->shape;
  TfLiteTensor* output = ctx.output(0);
  // XNNPACK has no 1x1 pooling; the reference kernel copies (and clamps).
  if (!ctx.fast_path_allowed() || NumElements(output) == 0 || (s.kernel_h == 1 && s.kernel_w == 1) ||
      !XnnIndirectionFits(s) || !XnnpackReady())
    return kTfLiteOk;
  const uint32_t pad_bottom =
      static_cast<uint32_t>(PadAfter(s.in_h, s.out_h, s.kernel_h, s.stride_h, 1, s.pad_top));
  const uint32_t pad_right =
      static_cast<uint32_t>(PadAfter(s.in_w, s.out_w, s.kernel_w, s.stride_w, 1, s.pad_left));
  const size_t c = static_cast<size_t>(s.in_c);
  xnn_operator_t op = nullptr;
  if (xnn_create_average_pooling2d_nhwc_f32(
          static_cast<uint32_t>(s.pad_top), pad_right, pad_bottom, static_cast<uint32_t>(s.pad_left),
          static_cast<uint32_t>(s.kernel_h), static_cast<uint32_t>(s.kernel_w),
          static_cast<uint32_t>(s.stride_h), static_cast<uint32_t>(s.stride_w), c, c, c, s.act.min,
          s.act.max, /*flags=*/0, &op) != xnn_status_success)
    return kTfLiteOk;
  state->op = op;
  if (xnn_setup_average_pooling2d_nhwc_f32(op, static_cast<size_t>(s.batch),
                                           static_cast<size_t>(s.in_h), static_cast<size_t>(s.in_w),
                                           ctx.input(0)->data.f, output->data.f,
                                           /*threadpool=*/nullptr) != xnn_status_success)
    state->Drop();
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success)
      return ctx.Error("XNNPACK pooling failed");
    return kTfLiteOk;
  }
  reference::AveragePool2D(state->shape, ctx.input(0)->data.f, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_AVERAGE_POOL_2D() {
  static const TfLiteRegistration r = {kOpAveragePool2D, "AVERAGE_POOL_2D", Prepare, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
