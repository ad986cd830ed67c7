// CONV_2D: NHWC float32 convolution with filter [O, KH, KW, I], optional bias,
// SAME/VALID padding, strides, dilation and a fused clamp activation; and
// CONV_2D+PRELU, the same followed by a PReLU with one slope per output
// channel, which the graph makes of a CONV_2D whose only reader is a PRELU.
#include <xnnpack.h>

#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/conv_direct.h"
#include "kernels/optimized/prelu.h"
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
  // CONV_2D+PRELU: the slopes, one per output channel, and the pass that
  // applies them where the convolution's kernel does not.
  bool prelu = false;
  std::vector<float> slopes;
  bool direct_applies_prelu = false;
  std::unique_ptr<optimized::ChannelPrelu> prelu_pass;
  bool FastPathReady() const override { return op != nullptr || direct != nullptr; }
};

TfLiteStatus PrepareState(KernelContext& ctx, bool prelu) {
  ctx.state().reset();
  auto state = std::make_unique<ConvState>();
  if (PrepareConvolution(ctx, /*depthwise=*/false, &state->shape, /*extra_inputs=*/prelu ? 1 : 0) != kTfLiteOk)
    return kTfLiteError;
  if (prelu) {
    // Input 3: constant slopes [..., out_c] with every other extent 1.
    const TfLiteTensor* alpha = ctx.num_inputs() == 4 ? ctx.input(3) : nullptr;
    if (alpha == nullptr || CheckFloat(ctx, alpha, "alpha", -1) != kTfLiteOk || !IsConstant(alpha))
      return ctx.Error("CONV_2D+PRELU needs constant float slopes as input 3");
    const int rank = alpha->dims->size;
    bool per_channel = rank >= 1 && alpha->dims->data[rank - 1] == state->shape.out_c;
    for (int d = 0; d + 1 < rank; ++d) per_channel = per_channel && alpha->dims->data[d] == 1;
    if (!per_channel)
      return ctx.Error("slopes %s are not one per output channel (%d)", ShapeString(alpha).c_str(), state->shape.out_c);
    state->prelu = true;
    state->slopes.assign(alpha->data.f, alpha->data.f + state->shape.out_c);
  }
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

TfLiteStatus Prepare(KernelContext& ctx) { return PrepareState(ctx, false); }
TfLiteStatus PreparePrelu(KernelContext& ctx) { return PrepareState(ctx, true); }

// For constant weights: packs them for the direct kernel where the CPU
// runs it (with the slopes, where it applies them), else creates the
// XNNPACK operator when XNNPACK takes the case; otherwise the reference
// kernel runs.
TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<ConvState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  state->direct.reset();
  state->direct_applies_prelu = false;
  state->prelu_pass.reset();
  if (!ConvolutionFastPathPossible(ctx)) return kTfLiteOk;
  const WindowShape& s = state->shape;
  if (optimized::GetConvEngine() != optimized::ConvEngine::kXnnpack) {
    const TfLiteTensor* bias = ctx.input(2);
    const float* b = bias != nullptr ? bias->data.f : nullptr;
    if (state->prelu) {
      state->direct = optimized::DirectConv::Create(s, ctx.input(1)->data.f, b, state->slopes.data());
      state->direct_applies_prelu = state->direct != nullptr;
    }
    if (state->direct == nullptr) state->direct = optimized::DirectConv::Create(s, ctx.input(1)->data.f, b);
  }
  if (state->direct == nullptr) BindXnnConvolution(ctx, s, /*depthwise=*/false, state);
  // The slopes' own pass, where the convolution's kernel does not apply them.
  if (state->prelu && !state->direct_applies_prelu)
    state->prelu_pass = optimized::ChannelPrelu::Create(state->slopes.data(), s.out_c);
  return kTfLiteOk;
}

// The fused PReLU where the convolution's kernel left it: in place, with
// the reference's numbers.
void ApplyPrelu(const ConvState& state, float* data, size_t count) {
  const size_t channels = state.slopes.size();
  if (state.prelu_pass != nullptr) {
    state.prelu_pass->Run(data, data, count / channels);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const float v = data[i];
    data[i] = v >= 0.0f ? v : v * state.slopes[i % channels];
  }
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<ConvState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  TfLiteTensor* output = ctx.output(0);
  bool prelu_done = !state->prelu;
  if (state->direct != nullptr && ctx.fast_path_allowed()) {
    state->direct->Run(ctx.input(0)->data.f, output->data.f);
    prelu_done = prelu_done || state->direct_applies_prelu;
  } else if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success) return ctx.Error("XNNPACK convolution failed");
  } else {
    const TfLiteTensor* bias = ctx.input(2);
    reference::Conv2D(state->shape, ctx.input(0)->data.f, ctx.input(1)->data.f,
                      bias != nullptr ? bias->data.f : nullptr, output->data.f);
  }
  if (!prelu_done) ApplyPrelu(*state, output->data.f, NumElements(output));
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_CONV_2D() {
  static const TfLiteRegistration r = {kOpConv2D, "CONV_2D", Prepare, Bind, Eval};
  return &r;
}

const TfLiteRegistration* Register_CONV_2D_PRELU() {
  static const TfLiteRegistration r = {kOpConv2D, "CONV_2D+PRELU", PreparePrelu, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
