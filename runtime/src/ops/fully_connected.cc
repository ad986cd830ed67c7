// FULLY_CONNECTED: float32, weights [units, input_size], optional bias,
// fused clamp activation. The input is read as rows of input_size values;
// with keep_num_dims the output keeps the input's leading dimensions,
// otherwise it is [rows, units].
#include <xnnpack.h>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/reference/fully_connected.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

struct FullyConnectedState : XnnNodeState {
  int batch = 0;
  int input_size = 0;
  int units = 0;
  ActivationRange act;
};

TfLiteStatus Prepare(KernelContext& ctx) {
  ctx.state().reset();
  if (CheckArity(ctx, 2, 3) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* weights = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  if (CheckFloat(ctx, input, "input", -1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, weights, "weights", 2) != kTfLiteOk) return kTfLiteError;
  if (bias != nullptr && CheckFloat(ctx, bias, "bias", 1) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, ctx.output(0), "output", -1) != kTfLiteOk) return kTfLiteError;
  if (NumDims(input) < 1) return ctx.Error("input must have rank 1 or more, got a scalar");

  auto state = std::make_unique<FullyConnectedState>();
  state->units = Dim(weights, 0);
  state->input_size = Dim(weights, 1);
  if (state->units <= 0 || state->input_size <= 0)
    return ctx.Error("weights %s have an empty extent", ShapeString(weights).c_str());
  if (bias != nullptr && Dim(bias, 0) != state->units)
    return ctx.Error("bias %s does not match %d units", ShapeString(bias).c_str(), state->units);
  const size_t elements = NumElements(input);
  if (elements % static_cast<size_t>(state->input_size) != 0)
    return ctx.Error("input %s does not split into rows of %d values", ShapeString(input).c_str(), state->input_size);
  const size_t rows = elements / static_cast<size_t>(state->input_size);
  if (rows > static_cast<size_t>(1) << 30) return ctx.Error("input %s is too large", ShapeString(input).c_str());
  state->batch = static_cast<int>(rows);
  if (ResolveActivation(ctx, &state->act) != kTfLiteOk) return kTfLiteError;

  std::vector<int> out_shape;
  if (ctx.options().keep_num_dims) {
    if (Dim(input, NumDims(input) - 1) != state->input_size)
      return ctx.Error("with keep_num_dims the input %s must end in %d values", ShapeString(input).c_str(),
                       state->input_size);
    out_shape = Shape(input);
    out_shape.back() = state->units;
  } else {
    out_shape = {state->batch, state->units};
  }
  if (ctx.SetOutputShape(0, out_shape) != kTfLiteOk) return kTfLiteError;
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

TfLiteStatus Bind(KernelContext& ctx) {
  auto* state = static_cast<FullyConnectedState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("bind before prepare");
  state->Drop();
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* weights = ctx.input(1);
  const TfLiteTensor* bias = ctx.input(2);
  TfLiteTensor* output = ctx.output(0);
  if (!ctx.fast_path_allowed() || state->batch == 0 || !IsConstant(weights) || (bias != nullptr && !IsConstant(bias)) ||
      !XnnpackReady())
    return kTfLiteOk;
  const size_t in = static_cast<size_t>(state->input_size);
  const size_t units = static_cast<size_t>(state->units);
  xnn_operator_t op = nullptr;
  if (xnn_create_fully_connected_nc_f32(in, units, in, units, weights->data.f, bias != nullptr ? bias->data.f : nullptr,
                                        state->act.min, state->act.max, /*flags=*/0, &op) != xnn_status_success)
    return kTfLiteOk;
  state->op = op;
  if (xnn_setup_fully_connected_nc_f32(op, static_cast<size_t>(state->batch), input->data.f, output->data.f,
                                       /*threadpool=*/nullptr) != xnn_status_success)
    state->Drop();
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  auto* state = static_cast<FullyConnectedState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("not prepared");
  if (state->op != nullptr && ctx.fast_path_allowed()) {
    if (xnn_run_operator(state->op, nullptr) != xnn_status_success) return ctx.Error("XNNPACK fully connected failed");
    return kTfLiteOk;
  }
  const TfLiteTensor* bias = ctx.input(2);
  reference::FullyConnected(state->batch, state->input_size, state->units, ctx.input(0)->data.f, ctx.input(1)->data.f,
                            bias != nullptr ? bias->data.f : nullptr, state->act, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_FULLY_CONNECTED() {
  static const TfLiteRegistration r = {kOpFullyConnected, "FULLY_CONNECTED", Prepare, Bind, Eval};
  return &r;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
