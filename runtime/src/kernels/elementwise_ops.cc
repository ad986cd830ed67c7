#include "kernels/elementwise_ops.h"

#include <xnnpack.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/op_util.h"
#include "kernels/reference/elementwise.h"
#include "xnnpack_support.h"

namespace tflite {
namespace rt {

XnnOperatorState::~XnnOperatorState() {
  if (op != nullptr) xnn_delete_operator(op);
}

TfLiteStatus RunXnnOperator(KernelContext& ctx, bool* ran) {
  *ran = false;
  auto* state = dynamic_cast<XnnOperatorState*>(ctx.state().get());
  if (state == nullptr || state->op == nullptr) return kTfLiteOk;
  if (xnn_run_operator(state->op, nullptr) != xnn_status_success) return ctx.Error("the XNNPACK operator failed");
  *ran = true;
  return kTfLiteOk;
}

namespace {

bool HasFusedActivation(BinaryKind kind) {
  return kind == BinaryKind::kAdd || kind == BinaryKind::kSub || kind == BinaryKind::kMul || kind == BinaryKind::kDiv;
}

Activation BinaryActivation(KernelContext& ctx, BinaryKind kind) {
  return HasFusedActivation(kind) ? ctx.options().activation : Activation::kNone;
}

// Keeps `op` in the node state when its setup succeeded; otherwise deletes it
// so that eval falls back to the reference kernel.
void KeepOperator(KernelContext& ctx, xnn_operator_t op, xnn_status setup) {
  if (setup != xnn_status_success) {
    xnn_delete_operator(op);
    return;
  }
  auto state = std::make_unique<XnnOperatorState>();
  state->op = op;
  ctx.state() = std::move(state);
}

}  // namespace

bool XnnpackSuitsBroadcast(const TfLiteTensor* a, const TfLiteTensor* b) {
  // XNNPACK walks a broadcast one innermost run at a time, and its set-up
  // per run costs more than the plain loop over a short run (a row of two
  // softmax channels, a per-channel scale of up to 128 channels, measured on
  // one core). It wins on one long run: equal shapes, a scalar operand, or
  // runs of a few hundred elements.
  const reference::BroadcastPlan plan =
      reference::MakeBroadcastPlan(a->dims->data, a->dims->size, b->dims->data, b->dims->size);
  size_t outer = 1;
  for (int k = 0; k + 1 < reference::kMaxBroadcastRank; ++k) outer *= plan.extent[k];
  return outer == 1 || plan.extent[reference::kMaxBroadcastRank - 1] >= kXnnpackMinBroadcastRun;
}

TfLiteStatus PrepareBinary(KernelContext& ctx, BinaryKind kind) {
  if (CheckInputsOutputs(ctx, 2, 2, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* a = ctx.input(0);
  const TfLiteTensor* b = ctx.input(1);
  TfLiteTensor* out = ctx.output(0);
  if (CheckType(ctx, a, "input 0", kTfLiteFloat32) != kTfLiteOk ||
      CheckType(ctx, b, "input 1", kTfLiteFloat32) != kTfLiteOk ||
      CheckType(ctx, out, "output 0", kTfLiteFloat32) != kTfLiteOk)
    return kTfLiteError;
  if (CheckMaxRank(ctx, a, "input 0", reference::kMaxBroadcastRank) != kTfLiteOk ||
      CheckMaxRank(ctx, b, "input 1", reference::kMaxBroadcastRank) != kTfLiteOk)
    return kTfLiteError;
  float lo = 0.0f, hi = 0.0f;
  if (FusedActivationBounds(ctx, BinaryActivation(ctx, kind), &lo, &hi) != kTfLiteOk) return kTfLiteError;
  std::vector<int> shape;
  if (!reference::BroadcastShape(Shape(a), Shape(b), &shape))
    return ctx.Error("input shapes %s and %s do not broadcast", ShapeText(a).c_str(), ShapeText(b).c_str());
  return ctx.SetOutputShape(0, shape);
}

TfLiteStatus BindBinary(KernelContext& ctx, BinaryKind kind) {
  ctx.state().reset();
  const TfLiteTensor* a = ctx.input(0);
  const TfLiteTensor* b = ctx.input(1);
  TfLiteTensor* out = ctx.output(0);
  if (!ctx.fast_path_allowed() || NumElements(out) == 0 || !XnnpackReady()) return kTfLiteOk;
  if (!XnnpackSuitsBroadcast(a, b)) return kTfLiteOk;
  float lo = 0.0f, hi = 0.0f;
  if (FusedActivationBounds(ctx, BinaryActivation(ctx, kind), &lo, &hi) != kTfLiteOk) return kTfLiteError;
  size_t shape_a[reference::kMaxBroadcastRank];
  size_t shape_b[reference::kMaxBroadcastRank];
  const size_t rank_a = static_cast<size_t>(NumDims(a));
  const size_t rank_b = static_cast<size_t>(NumDims(b));
  for (size_t i = 0; i < rank_a; ++i) shape_a[i] = static_cast<size_t>(Dim(a, static_cast<int>(i)));
  for (size_t i = 0; i < rank_b; ++i) shape_b[i] = static_cast<size_t>(Dim(b, static_cast<int>(i)));
  // Every binary operator is set up through the same signature.
  using Setup = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const float*, const float*,
                               float*, pthreadpool_t);
  xnn_operator_t op = nullptr;
  xnn_status status = xnn_status_unsupported_parameter;
  Setup setup = nullptr;
  switch (kind) {
    case BinaryKind::kAdd:
      status = xnn_create_add_nd_f32(lo, hi, 0, &op);
      setup = xnn_setup_add_nd_f32;
      break;
    case BinaryKind::kSub:
      status = xnn_create_subtract_nd_f32(lo, hi, 0, &op);
      setup = xnn_setup_subtract_nd_f32;
      break;
    case BinaryKind::kMul:
      status = xnn_create_multiply_nd_f32(lo, hi, 0, &op);
      setup = xnn_setup_multiply_nd_f32;
      break;
    case BinaryKind::kDiv:
      status = xnn_create_divide_nd_f32(lo, hi, 0, &op);
      setup = xnn_setup_divide_nd_f32;
      break;
    case BinaryKind::kMaximum:
      status = xnn_create_maximum_nd_f32(0, &op);
      setup = xnn_setup_maximum_nd_f32;
      break;
    case BinaryKind::kMinimum:
      status = xnn_create_minimum_nd_f32(0, &op);
      setup = xnn_setup_minimum_nd_f32;
      break;
  }
  if (status != xnn_status_success) return kTfLiteOk;
  KeepOperator(ctx, op, setup(op, rank_a, shape_a, rank_b, shape_b, a->data.f, b->data.f, out->data.f, nullptr));
  return kTfLiteOk;
}

TfLiteStatus EvalBinary(KernelContext& ctx, BinaryKind kind) {
  bool ran = false;
  if (RunXnnOperator(ctx, &ran) != kTfLiteOk) return kTfLiteError;
  if (ran) return kTfLiteOk;
  const TfLiteTensor* a = ctx.input(0);
  const TfLiteTensor* b = ctx.input(1);
  TfLiteTensor* out = ctx.output(0);
  const size_t n = NumElements(out);
  if (n == 0) return kTfLiteOk;
  const reference::BroadcastPlan plan =
      reference::MakeBroadcastPlan(a->dims->data, a->dims->size, b->dims->data, b->dims->size);
  float* po = out->data.f;
  const auto apply = [&](auto f) { reference::BroadcastBinary(plan, a->data.f, b->data.f, po, f); };
  switch (kind) {
    case BinaryKind::kAdd: apply([](float x, float y) { return x + y; }); break;
    case BinaryKind::kSub: apply([](float x, float y) { return x - y; }); break;
    case BinaryKind::kMul: apply([](float x, float y) { return x * y; }); break;
    case BinaryKind::kDiv: apply([](float x, float y) { return x / y; }); break;
    case BinaryKind::kMaximum: apply([](float x, float y) { return std::fmax(x, y); }); break;
    case BinaryKind::kMinimum: apply([](float x, float y) { return std::fmin(x, y); }); break;
  }
  float lo = 0.0f, hi = 0.0f;
  if (FusedActivationBounds(ctx, BinaryActivation(ctx, kind), &lo, &hi) != kTfLiteOk) return kTfLiteError;
  reference::ClampInPlace(po, n, lo, hi);
  return kTfLiteOk;
}

TfLiteStatus PrepareUnary(KernelContext& ctx, UnaryKind kind) {
  (void)kind;
  if (CheckInputsOutputs(ctx, 1, 1, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  if (CheckType(ctx, in, "input 0", kTfLiteFloat32) != kTfLiteOk ||
      CheckType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk)
    return kTfLiteError;
  return ctx.SetOutputShape(0, Shape(in));
}

TfLiteStatus BindUnary(KernelContext& ctx, UnaryKind kind) {
  ctx.state().reset();
  const TfLiteTensor* in = ctx.input(0);
  TfLiteTensor* out = ctx.output(0);
  const size_t n = NumElements(out);
  if (!ctx.fast_path_allowed() || n == 0 || !XnnpackReady()) return kTfLiteOk;
  // The tensor is one row of n channels: XNNPACK treats contiguous rows as
  // one flat range either way.
  xnn_operator_t op = nullptr;
  xnn_status status = xnn_status_unsupported_parameter;
  xnn_status (*setup)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t) = nullptr;
  switch (kind) {
    case UnaryKind::kAbs:
      status = xnn_create_abs_nc_f32(n, n, n, 0, &op);
      setup = xnn_setup_abs_nc_f32;
      break;
    case UnaryKind::kNeg:
      status = xnn_create_negate_nc_f32(n, n, n, 0, &op);
      setup = xnn_setup_negate_nc_f32;
      break;
    case UnaryKind::kRelu:
      status = xnn_create_clamp_nc_f32(n, n, n, 0.0f, std::numeric_limits<float>::infinity(), 0, &op);
      setup = xnn_setup_clamp_nc_f32;
      break;
    case UnaryKind::kRelu6:
      status = xnn_create_clamp_nc_f32(n, n, n, 0.0f, 6.0f, 0, &op);
      setup = xnn_setup_clamp_nc_f32;
      break;
    case UnaryKind::kLogistic:
      status = xnn_create_sigmoid_nc_f32(n, n, n, 0, &op);
      setup = xnn_setup_sigmoid_nc_f32;
      break;
    case UnaryKind::kExp:
    case UnaryKind::kTanh: return kTfLiteOk;  // no XNNPACK operator in this version
  }
  if (status != xnn_status_success) return kTfLiteOk;
  KeepOperator(ctx, op, setup(op, 1, in->data.f, out->data.f, nullptr));
  return kTfLiteOk;
}

TfLiteStatus EvalUnary(KernelContext& ctx, UnaryKind kind) {
  bool ran = false;
  if (RunXnnOperator(ctx, &ran) != kTfLiteOk) return kTfLiteError;
  if (ran) return kTfLiteOk;
  const float* in = ctx.input(0)->data.f;
  TfLiteTensor* out = ctx.output(0);
  const size_t n = NumElements(out);
  float* po = out->data.f;
  const auto apply = [&](auto f) { reference::Unary(in, po, n, f); };
  switch (kind) {
    case UnaryKind::kAbs: apply([](float x) { return std::fabs(x); }); break;
    case UnaryKind::kNeg: apply([](float x) { return -x; }); break;
    case UnaryKind::kExp: apply([](float x) { return std::exp(x); }); break;
    case UnaryKind::kRelu: apply([](float x) { return x < 0.0f ? 0.0f : x; }); break;
    case UnaryKind::kRelu6: apply([](float x) { return x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x); }); break;
    case UnaryKind::kLogistic: apply(reference::Logistic); break;
    case UnaryKind::kTanh: apply([](float x) { return std::tanh(x); }); break;
  }
  return kTfLiteOk;
}

}  // namespace rt
}  // namespace tflite
