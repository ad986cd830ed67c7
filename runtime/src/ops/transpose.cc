// TRANSPOSE: permutes the dimensions of a tensor (rank up to 6) by a constant
// int32 perm input: output dimension k is input dimension perm[k].
#include <cstdint>
#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/transpose.h"
#include "kernels/reference/shape_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus Prepare(KernelContext& ctx) {
  if (CheckInputsOutputs(ctx, 2, 2, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  const TfLiteTensor* out = ctx.output(0);
  if (CheckTypeIn(ctx, in, "input 0",
                  {kTfLiteFloat32, kTfLiteInt32, kTfLiteUInt8, kTfLiteInt8, kTfLiteInt64, kTfLiteBool, kTfLiteInt16}) !=
          kTfLiteOk ||
      CheckSameType(ctx, out, "output 0", in, "input 0") != kTfLiteOk ||
      CheckMaxRank(ctx, in, "input 0", reference::kMaxShapeOpRank) != kTfLiteOk)
    return kTfLiteError;
  std::vector<int> perm;
  if (ReadConstantInts(ctx, ctx.input(1), "perm (input 1)", &perm) != kTfLiteOk) return kTfLiteError;
  const int rank = NumDims(in);
  if (static_cast<int>(perm.size()) != rank)
    return ctx.Error("perm %s has %zu entries for input shape %s of rank %d", ShapeText(perm).c_str(), perm.size(),
                     ShapeText(in).c_str(), rank);
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  std::vector<int> shape(static_cast<size_t>(rank));
  for (int k = 0; k < rank; ++k) {
    const int p = perm[static_cast<size_t>(k)];
    if (p < 0 || p >= rank || seen[static_cast<size_t>(p)])
      return ctx.Error("perm %s is not a permutation of 0..%d", ShapeText(perm).c_str(), rank - 1);
    seen[static_cast<size_t>(p)] = true;
    shape[static_cast<size_t>(k)] = Dim(in, p);
  }
  return ctx.SetOutputShape(0, shape);
}

template <class T>
void Run(const TfLiteTensor* in, const TfLiteTensor* perm, TfLiteTensor* out) {
  reference::Transpose(reinterpret_cast<const T*>(in->data.raw_const), in->dims->data, in->dims->size, perm->data.i32,
                       reinterpret_cast<T*>(out->data.raw));
}

TfLiteStatus Eval(KernelContext& ctx) {
  const TfLiteTensor* in = ctx.input(0);
  TfLiteTensor* out = ctx.output(0);
  if (NumElements(out) == 0) return kTfLiteOk;
  if (TfLiteTypeGetSize(in->type) == 4 && ctx.fast_path_allowed() &&
      optimized::Transpose4(in->data.raw_const, in->dims->data, in->dims->size, ctx.input(1)->data.i32, out->data.raw))
    return kTfLiteOk;
  switch (TfLiteTypeGetSize(in->type)) {
    case 1: Run<uint8_t>(in, ctx.input(1), out); break;
    case 2: Run<uint16_t>(in, ctx.input(1), out); break;
    case 4: Run<uint32_t>(in, ctx.input(1), out); break;
    case 8: Run<uint64_t>(in, ctx.input(1), out); break;
    default: return ctx.Error("unsupported element size");
  }
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_TRANSPOSE() {
  static const TfLiteRegistration registration = {kOpTranspose, "TRANSPOSE", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
