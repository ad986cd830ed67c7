// MAX_POOL_2D: NHWC float32 pooling, the largest value in each window,
// SAME/VALID padding, strides and a fused clamp activation.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/optimized/max_pool.h"
#include "kernels/reference/pooling.h"
#include "kernels/window_op.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

// The NEON kernel where the build has it (it takes any window, and its NaN
// rule is the reference's), else XNNPACK's.
TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state != nullptr) state->direct = false;
  if (state != nullptr && optimized::MaxPoolSupported() && ctx.fast_path_allowed()) {
    state->Drop();
    state->direct = true;
    return kTfLiteOk;
  }
  const WindowShape* s = state != nullptr ? &state->shape : nullptr;
  return BindPool(
      ctx,
      [&](uint32_t top, uint32_t right, uint32_t bottom, uint32_t left, size_t c, xnn_operator_t* op) {
        return xnn_create_max_pooling2d_nhwc_f32(top, right, bottom, left, static_cast<uint32_t>(s->kernel_h),
                                                 static_cast<uint32_t>(s->kernel_w), static_cast<uint32_t>(s->stride_h),
                                                 static_cast<uint32_t>(s->stride_w), /*dilation=*/1, 1, c, c, c,
                                                 s->act.min, s->act.max, /*flags=*/0, op);
      },
      [&](xnn_operator_t op) {
        return xnn_setup_max_pooling2d_nhwc_f32(op, static_cast<size_t>(s->batch), static_cast<size_t>(s->in_h),
                                                static_cast<size_t>(s->in_w), ctx.input(0)->data.f,
                                                ctx.output(0)->data.f, /*threadpool=*/nullptr);
      });
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<PoolState*>(ctx.state().get());
  if (state != nullptr && state->direct && ctx.fast_path_allowed()) {
    optimized::MaxPool2D(state->shape, ctx.input(0)->data.f, ctx.output(0)->data.f);
    return kTfLiteOk;
  }
  return EvalPool(ctx, reference::MaxPool2D);
}

}  // namespace

const TfLiteRegistration* Register_MAX_POOL_2D() {
  static const TfLiteRegistration r = {kOpMaxPool2D, "MAX_POOL_2D", PreparePoolNode, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
