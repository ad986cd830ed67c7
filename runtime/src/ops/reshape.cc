// RESHAPE: the same elements under a new shape, taken from the constant int32
// shape input or, without one, from the options' new_shape. One extent may be
// -1: it is inferred from the element count.
#include <cstring>
#include <vector>

#include "kernel_api.h"
#include "kernels/op_util.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

TfLiteStatus RequestedShape(KernelContext& ctx, std::vector<int>* shape) {
  const TfLiteTensor* shape_input = ctx.input(1);
  if (shape_input != nullptr && IsConstant(shape_input))
    return ReadConstantInts(ctx, shape_input, "shape (input 1)", shape);
  // A computed shape input carries no values before Invoke; the converter
  // also writes the target shape into the options.
  if (ctx.options().has_new_shape) {
    *shape = ctx.options().new_shape;
    return kTfLiteOk;
  }
  if (shape_input != nullptr) return ctx.Error("shape (input 1) is not constant and the options give no new_shape");
  return ctx.Error("no shape input and no new_shape option");
}

TfLiteStatus Prepare(KernelContext& ctx) {
  if (CheckInputsOutputs(ctx, 1, 2, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  const TfLiteTensor* out = ctx.output(0);
  if (CheckSameType(ctx, out, "output 0", in, "input 0") != kTfLiteOk) return kTfLiteError;
  if (TfLiteTypeGetSize(in->type) == 0)
    return ctx.Error("input 0 has an unsupported type %s", TfLiteTypeGetName(in->type));
  std::vector<int> shape;
  if (RequestedShape(ctx, &shape) != kTfLiteOk) return kTfLiteError;
  const size_t count = NumElements(in);
  int inferred = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred >= 0) return ctx.Error("shape %s has more than one -1", ShapeText(shape).c_str());
      inferred = static_cast<int>(i);
    } else if (shape[i] < 0) {
      return ctx.Error("shape %s has a negative extent", ShapeText(shape).c_str());
    } else {
      known *= static_cast<size_t>(shape[i]);
      if (known > count && count > 0) break;  // cannot match; reported below
    }
  }
  if (inferred >= 0) {
    if (known == 0 || count % known != 0)
      return ctx.Error("cannot infer the -1 of shape %s for input shape %s", ShapeText(shape).c_str(),
                       ShapeText(in).c_str());
    shape[static_cast<size_t>(inferred)] = static_cast<int>(count / known);
  } else if (known != count) {
    return ctx.Error("shape %s does not hold the %zu elements of input shape %s", ShapeText(shape).c_str(), count,
                     ShapeText(in).c_str());
  }
  return ctx.SetOutputShape(0, shape);
}

TfLiteStatus Eval(KernelContext& ctx) {
  const TfLiteTensor* in = ctx.input(0);
  TfLiteTensor* out = ctx.output(0);
  if (out->data.raw != in->data.raw && out->bytes > 0) std::memmove(out->data.raw, in->data.raw, out->bytes);
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_RESHAPE() {
  static const TfLiteRegistration registration = {kOpReshape, "RESHAPE", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
