// PRELU: float32 output = input >= 0 ? input : input * alpha, alpha
// broadcast onto the input's shape (typically [1, 1, C] or [C] on NHWC).
#include <xnnpack.h>

#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/prelu.h"
#include "kernels/reference/prelu.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

struct PreluState : XnnNodeState {
  reference::PreluShape shape;
  std::vector<float> slopes;                      // per-channel slopes handed to XNNPACK
  std::unique_ptr<optimized::ChannelPrelu> neon;  // replaces `op` where available
  size_t rows = 0;
  bool FastPathReady() const override { return op != nullptr || neon != nullptr; }
};

TfLiteStatus Prepare(KernelContext& ctx) {
  ctx.state().reset();
  if (CheckArity(ctx, 2, 2) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* alpha = ctx.input(1);
  if (CheckFloat(ctx, input, "input", -1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, alpha, "alpha", -1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, ctx.output(0), "output", -1) != kTfLiteOk) return kTfLiteError;
  auto state = std::make_unique<PreluState>();
  if (!reference::MakePreluShape(Shape(input), Shape(alpha), &state->shape))
    return ctx.Error("alpha %s does not broadcast onto input %s (rank at most %d)", ShapeString(alpha).c_str(),
                     ShapeString(input).c_str(), reference::PreluShape::kMaxRank);
  if (ctx.SetOutputShape(0, Shape(input)) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

// XNNPACK, and the NEON kernel where there is one, take one slope per
// channel of the last axis; that covers every constant alpha that varies
// along the last axis only (or not at all).
TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<PreluState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  state->neon.reset();
  const reference::PreluShape& s = state->shape;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* alpha = ctx.input(1);
  if (!ctx.fast_path_allowed() || s.rank == 0 || NumElements(input) == 0 || !IsConstant(alpha)) return kTfLiteOk;
  for (int k = 0; k + 1 < s.rank; ++k)
    if (s.alpha_strides[k] != 0) return kTfLiteOk;
  const int channels = s.dims[s.rank - 1];
  state->slopes.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c)
    state->slopes[static_cast<size_t>(c)] = alpha->data.f[s.alpha_strides[s.rank - 1] * c];
  const size_t ch = static_cast<size_t>(channels);
  state->rows = NumElements(input) / ch;
  // XNNPACK's rows of 64 channels or more take fewer instructions than the
  // NEON kernel's (bench/aarch64, the embedding network); below that,
  // where its tiles go partly unused, the NEON kernel takes fewer.
  if (channels < 64) state->neon = optimized::ChannelPrelu::Create(state->slopes.data(), channels);
  if (state->neon != nullptr || !XnnpackReady()) return kTfLiteOk;
  xnn_operator_t op = nullptr;
  if (xnn_create_prelu_nc_f32(ch, ch, ch, state->slopes.data(), /*flags=*/0, &op) != xnn_status_success)
    return kTfLiteOk;
  state->op = op;
  if (xnn_setup_prelu_nc_f32(op, NumElements(input) / ch, input->data.f, ctx.output(0)->data.f,
                             /*threadpool=*/nullptr) != xnn_status_success)
    state->Drop();
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<PreluState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->neon != nullptr && ctx.fast_path_allowed()) {
    state->neon->Run(ctx.input(0)->data.f, ctx.output(0)->data.f, state->rows);
    return kTfLiteOk;
  }
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success) return ctx.Error("XNNPACK PReLU failed");
    return kTfLiteOk;
  }
  reference::Prelu(state->shape, ctx.input(0)->data.f, ctx.input(1)->data.f, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_PRELU() {
  static const TfLiteRegistration r = {kOpPrelu, "PRELU", Prepare, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
