// CONCATENATION: joins tensors of one type along `axis` (negative counts from
// the end); the others' extents must agree. Float32 outputs get the fused
// activation of the options.
#include <cstddef>
#include <memory>
#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/reference/elementwise.h"
#include "kernels/reference/shape_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

// Input pointers and slice sizes, fixed in bind so that eval allocates nothing.
struct ConcatState : NodeState {
  std::vector<const void*> inputs;
  std::vector<size_t> slice_bytes;
  size_t outer = 0;
};

int ResolvedAxis(const KernelContext& ctx, int rank) {
  const int axis = ctx.options().axis;
  return axis < 0 ? axis + rank : axis;
}

TfLiteStatus Prepare(KernelContext& ctx) {
  if (ctx.num_inputs() < 1) return ctx.Error("expects at least 1 input, has 0");
  if (CheckInputsOutputs(ctx, ctx.num_inputs(), ctx.num_inputs(), 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* first = ctx.input(0);
  const TfLiteTensor* out = ctx.output(0);
  if (TfLiteTypeGetSize(first->type) == 0 || first->type == kTfLiteFloat16)
    return ctx.Error("input 0 has an unsupported type %s", TfLiteTypeGetName(first->type));
  if (CheckSameType(ctx, out, "output 0", first, "input 0") != kTfLiteOk) return kTfLiteError;
  const int rank = NumDims(first);
  const int axis = ResolvedAxis(ctx, rank);
  if (axis < 0 || axis >= rank) return ctx.Error("axis %d is out of range for rank %d", ctx.options().axis, rank);
  if (ctx.options().activation != Activation::kNone && first->type != kTfLiteFloat32)
    return ctx.Error("a fused activation needs float32 inputs, not %s", TfLiteTypeGetName(first->type));
  float lo = 0.0f, hi = 0.0f;
  if (FusedActivationBounds(ctx, ctx.options().activation, &lo, &hi) != kTfLiteOk) return kTfLiteError;
  std::vector<int> shape = Shape(first);
  long long joined = 0;
  for (int i = 0; i < ctx.num_inputs(); ++i) {
    const TfLiteTensor* t = ctx.input(i);
    if (t->type != first->type)
      return ctx.Error("input %d has type %s, input 0 has %s", i, TfLiteTypeGetName(t->type),
                       TfLiteTypeGetName(first->type));
    if (NumDims(t) != rank)
      return ctx.Error("input %d has shape %s, input 0 has %s (ranks differ)", i, ShapeText(t).c_str(),
                       ShapeText(first).c_str());
    for (int k = 0; k < rank; ++k)
      if (k != axis && Dim(t, k) != Dim(first, k))
        return ctx.Error("input %d has shape %s, input 0 has %s; only axis %d may differ", i, ShapeText(t).c_str(),
                         ShapeText(first).c_str(), axis);
    joined += Dim(t, axis);
  }
  if (joined > (1LL << 31) - 1) return ctx.Error("joined extent is too large");
  shape[static_cast<size_t>(axis)] = static_cast<int>(joined);
  return ctx.SetOutputShape(0, shape);
}

TfLiteStatus Bind(KernelContext& ctx) {
  auto state = std::make_unique<ConcatState>();
  const TfLiteTensor* out = ctx.output(0);
  const int rank = NumDims(out);
  const int axis = ResolvedAxis(ctx, rank);
  size_t outer = 1, inner = TfLiteTypeGetSize(out->type);
  for (int k = 0; k < axis; ++k) outer *= static_cast<size_t>(Dim(out, k));
  for (int k = axis + 1; k < rank; ++k) inner *= static_cast<size_t>(Dim(out, k));
  state->outer = outer;
  for (int i = 0; i < ctx.num_inputs(); ++i) {
    const TfLiteTensor* t = ctx.input(i);
    state->inputs.push_back(t->data.raw_const);
    state->slice_bytes.push_back(static_cast<size_t>(Dim(t, axis)) * inner);
  }
  ctx.state() = std::move(state);
  return kTfLiteOk;
}

TfLiteStatus Eval(KernelContext& ctx) {
  const auto* state = dynamic_cast<const ConcatState*>(ctx.state().get());
  if (state == nullptr) return ctx.Error("evaluated before its tensors were bound");
  TfLiteTensor* out = ctx.output(0);
  if (out->bytes == 0) return kTfLiteOk;
  reference::Concatenate(state->inputs, state->slice_bytes, state->outer, out->data.raw);
  if (ctx.options().activation != Activation::kNone) {
    float lo = 0.0f, hi = 0.0f;
    if (FusedActivationBounds(ctx, ctx.options().activation, &lo, &hi) != kTfLiteOk) return kTfLiteError;
    reference::ClampInPlace(out->data.f, NumElements(out), lo, hi);
  }
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_CONCATENATION() {
  static const TfLiteRegistration registration = {kOpConcatenation, "CONCATENATION", Prepare, Bind, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
