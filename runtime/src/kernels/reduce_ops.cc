#include "kernels/reduce_ops.h"

#include <vector>

#include "kernels/op_util.h"

namespace tflite {
namespace rt {

namespace {

// Marks the reduced axes of a rank-`rank` input from the axes tensor's data;
// the values were checked in prepare.
void ReducedAxes(const TfLiteTensor* axes, int rank, bool* reduced) {
  for (int i = 0; i < rank; ++i) reduced[i] = false;
  const size_t n = NumElements(axes);
  for (size_t i = 0; i < n; ++i) {
    const int a = axes->data.i32[i];
    reduced[a < 0 ? a + rank : a] = true;
  }
}

}  // namespace

TfLiteStatus PrepareReduce(KernelContext& ctx, reference::ReduceKind kind) {
  (void)kind;
  if (CheckInputsOutputs(ctx, 2, 2, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  const TfLiteTensor* axes = ctx.input(1);
  if (CheckType(ctx, in, "input 0", kTfLiteFloat32) != kTfLiteOk ||
      CheckType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk ||
      CheckMaxRank(ctx, in, "input 0", reference::kMaxReduceRank) != kTfLiteOk)
    return kTfLiteError;
  std::vector<int> values;
  if (ReadConstantInts(ctx, axes, "axes (input 1)", &values) != kTfLiteOk) return kTfLiteError;
  const int rank = NumDims(in);
  for (int a : values)
    if (a < -rank || a >= rank)
      return ctx.Error("axis %d is out of range for input shape %s", a, ShapeText(in).c_str());
  bool reduced[reference::kMaxReduceRank];
  ReducedAxes(axes, rank, reduced);
  std::vector<int> shape;
  for (int i = 0; i < rank; ++i) {
    if (!reduced[i]) shape.push_back(Dim(in, i));
    else if (ctx.options().keep_dims) shape.push_back(1);
  }
  return ctx.SetOutputShape(0, shape);
}

TfLiteStatus EvalReduce(KernelContext& ctx, reference::ReduceKind kind) {
  const TfLiteTensor* in = ctx.input(0);
  bool reduced[reference::kMaxReduceRank];
  ReducedAxes(ctx.input(1), NumDims(in), reduced);
  reference::Reduce(kind, in->data.f, in->dims->data, in->dims->size, reduced, ctx.output(0)->data.f);
  return kTfLiteOk;
}

}  // namespace rt
}  // namespace tflite
