// AVERAGE_POOL_2D: NHWC float32 pooling, the mean of each window's values
// inside the input (padding is not counted), SAME/VALID padding, strides and
// a fused clamp activation.
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/reference/pooling.h"
#include "kernels/window_op.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Bind(KernelContext& ctx) {
  const WindowShape* s = ctx.state() != nullptr ? &static_cast<PoolState*>(ctx.state().get())->shape : nullptr;
  return BindPool(
      ctx,
      [&](uint32_t top, uint32_t right, uint32_t bottom, uint32_t left, size_t c, xnn_operator_t* op) {
        return xnn_create_average_pooling2d_nhwc_f32(
            top, right, bottom, left, static_cast<uint32_t>(s->kernel_h), static_cast<uint32_t>(s->kernel_w),
            static_cast<uint32_t>(s->stride_h), static_cast<uint32_t>(s->stride_w), c, c, c, s->act.min, s->act.max,
            /*flags=*/0, op);
      },
      [&](xnn_operator_t op) {
        return xnn_setup_average_pooling2d_nhwc_f32(op, static_cast<size_t>(s->batch), static_cast<size_t>(s->in_h),
                                                    static_cast<size_t>(s->in_w), ctx.input(0)->data.f,
                                                    ctx.output(0)->data.f,
                                                    /*threadpool=*/nullptr);
      });
}

TfLiteStatus Eval(KernelContext& ctx) { return EvalPool(ctx, reference::AveragePool2D); }

}  // namespace

const TfLiteRegistration* Register_AVERAGE_POOL_2D() {
  static const TfLiteRegistration r = {kOpAveragePool2D, "AVERAGE_POOL_2D", PreparePoolNode, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
