// PAD: surrounds a tensor (rank up to 6) with zeros; a constant int32
// paddings input of shape [rank, 2] gives the count before and after along
// each dimension.
#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/reference/shape_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) {
  if (CheckInputsOutputs(ctx, 2, 2, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  const TfLiteTensor* paddings = ctx.input(1);
  const TfLiteTensor* out = ctx.output(0);
  if (CheckTypeIn(ctx, in, "input 0", {kTfLiteFloat32, kTfLiteInt32, kTfLiteUInt8, kTfLiteInt8, kTfLiteInt64}) !=
          kTfLiteOk ||
      CheckSameType(ctx, out, "output 0", in, "input 0") != kTfLiteOk ||
      CheckMaxRank(ctx, in, "input 0", reference::kMaxShapeOpRank) != kTfLiteOk)
    return kTfLiteError;
  const int rank = NumDims(in);
  if (CheckType(ctx, paddings, "paddings (input 1)", kTfLiteInt32) != kTfLiteOk) return kTfLiteError;
  if (NumDims(paddings) != 2 || Dim(paddings, 0) != rank || Dim(paddings, 1) != 2)
    return ctx.Error("paddings (input 1) has shape %s, expected [%d,2] for input shape %s", ShapeText(paddings).c_str(),
                     rank, ShapeText(in).c_str());
  if (CheckConstantData(ctx, paddings, "paddings (input 1)") != kTfLiteOk) return kTfLiteError;
  std::vector<int> shape(static_cast<size_t>(rank));
  for (int k = 0; k < rank; ++k) {
    const int before = paddings->data.i32[2 * k];
    const int after = paddings->data.i32[2 * k + 1];
    if (before < 0 || after < 0)
      return ctx.Error("paddings of dimension %d are %d and %d; they must not be negative", k, before, after);
    const long long extent = static_cast<long long>(Dim(in, k)) + before + after;
    if (extent > (1LL << 31) - 1) return ctx.Error("padded dimension %d is too large", k);
    shape[static_cast<size_t>(k)] = static_cast<int>(extent);
  }
  return ctx.SetOutputShape(0, shape);
}

TfLiteStatus Eval(KernelContext& ctx) {
  const TfLiteTensor* in = ctx.input(0);
  TfLiteTensor* out = ctx.output(0);
  if (out->bytes == 0) return kTfLiteOk;
  reference::Pad(in->data.raw_const, in->dims->data, in->dims->size, ctx.input(1)->data.i32,
                 TfLiteTypeGetSize(in->type), out->data.raw);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_PAD() {
  static const TfLiteRegistration registration = {kOpPad, "PAD", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
