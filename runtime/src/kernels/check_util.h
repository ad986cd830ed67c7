// Small checks shared by the element-wise, shape and reduction operators'
// prepare functions. Every failure goes through ctx.Error with a message
// that names the input and what is wrong.
#ifndef ZVE_RUNTIME_KERNELS_CHECK_UTIL_H_
#define ZVE_RUNTIME_KERNELS_CHECK_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "kernel_api.h"

namespace tflite {
namespace rt {

// "[2,3,4]" for messages.
inline std::string ShapeText(const std::vector<int>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

inline std::string ShapeText(const TfLiteTensor* t) { return ShapeText(Shape(t)); }

// A constant's buffer holds at least its shape's elements (a corrupt model
// could pair a long shape with a short buffer).
inline TfLiteStatus CheckConstantSize(KernelContext& ctx, const TfLiteTensor* t, int index) {
  if (!IsConstant(t)) return kTfLiteOk;
  const size_t element = TfLiteTypeGetSize(t->type);
  const size_t n = NumElements(t);
  if (element != 0 && ((n > 0 && t->data.raw == nullptr) || t->bytes < n * element))
    return ctx.Error("constant input %d holds %zu bytes, too few for %zu elements of %s", index,
                     t->bytes, n, TfLiteTypeGetName(t->type));
  return kTfLiteOk;
}

// Inputs [min_inputs, max_inputs] all present, and `outputs` outputs; every
// constant input's buffer is as large as its shape says.
inline TfLiteStatus CheckInputsOutputs(KernelContext& ctx, int min_inputs, int max_inputs, int outputs) {
  if (ctx.num_inputs() < min_inputs || ctx.num_inputs() > max_inputs) {
    if (min_inputs == max_inputs)
      return ctx.Error("expects %d inputs, has %d", min_inputs, ctx.num_inputs());
    return ctx.Error("expects %d to %d inputs, has %d", min_inputs, max_inputs, ctx.num_inputs());
  }
  for (int i = 0; i < min_inputs; ++i)
    if (ctx.input(i) == nullptr) return ctx.Error("input %d is missing", i);
  for (int i = 0; i < ctx.num_inputs(); ++i)
    if (ctx.input(i) != nullptr && CheckConstantSize(ctx, ctx.input(i), i) != kTfLiteOk)
      return kTfLiteError;
  if (ctx.num_outputs() != outputs)
    return ctx.Error("expects %d outputs, has %d", outputs, ctx.num_outputs());
  for (int i = 0; i < outputs; ++i)
    if (ctx.output(i) == nullptr) return ctx.Error("output %d is missing", i);
  return kTfLiteOk;
}

inline TfLiteStatus CheckType(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                              TfLiteType expected) {
  if (t->type != expected)
    return ctx.Error("%s has type %s, expected %s", what, TfLiteTypeGetName(t->type),
                     TfLiteTypeGetName(expected));
  return kTfLiteOk;
}

// `t` has one of `types`.
inline TfLiteStatus CheckTypeIn(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                                std::initializer_list<TfLiteType> types) {
  for (TfLiteType type : types)
    if (t->type == type) return kTfLiteOk;
  return ctx.Error("%s has an unsupported type %s", what, TfLiteTypeGetName(t->type));
}

// `t` has the type of `like` (an operator that moves elements unconverted).
inline TfLiteStatus CheckSameType(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                                  const TfLiteTensor* like, const char* like_what) {
  if (t->type != like->type)
    return ctx.Error("%s has type %s, %s has %s", what, TfLiteTypeGetName(t->type), like_what,
                     TfLiteTypeGetName(like->type));
  return kTfLiteOk;
}

inline TfLiteStatus CheckMaxRank(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                                 int max_rank) {
  if (NumDims(t) > max_rank)
    return ctx.Error("%s has rank %d (shape %s); at most %d is supported", what, NumDims(t),
                     ShapeText(t).c_str(), max_rank);
  return kTfLiteOk;
}

// The element-by-element size of `t` is consistent with its byte size (a
// constant tensor's buffer may be short in a corrupt model).
inline TfLiteStatus CheckConstantData(KernelContext& ctx, const TfLiteTensor* t, const char* what) {
  if (!IsConstant(t)) return ctx.Error("%s must be a constant tensor", what);
  const size_t element = TfLiteTypeGetSize(t->type);
  if (t->data.raw == nullptr && NumElements(t) > 0) return ctx.Error("%s has no data", what);
  if (element == 0 || t->bytes < NumElements(t) * element)
    return ctx.Error("%s holds %zu bytes, too few for shape %s", what, t->bytes,
                     ShapeText(t).c_str());
  return kTfLiteOk;
}

// The values of a constant int32 tensor of rank 0 or 1 (a list of axes, a
// permutation, a shape).
inline TfLiteStatus ReadConstantInts(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                                     std::vector<int>* values) {
  if (t->type != kTfLiteInt32)
    return ctx.Error("%s has type %s, expected INT32", what, TfLiteTypeGetName(t->type));
  if (NumDims(t) > 1)
    return ctx.Error("%s must be a scalar or a 1-D list, has shape %s", what, ShapeText(t).c_str());
  if (CheckConstantData(ctx, t, what) != kTfLiteOk) return kTfLiteError;
  const size_t n = NumElements(t);
  values->assign(t->data.i32, t->data.i32 + n);
  return kTfLiteOk;
}

// The clamp range of a fused activation; TANH and SIGN_BIT are not fused
// activations any float kernel offers.
inline TfLiteStatus FusedActivationBounds(KernelContext& ctx, Activation a, float* lo, float* hi) {
  const float inf = std::numeric_limits<float>::infinity();
  switch (a) {
    case Activation::kNone: *lo = -inf; *hi = inf; return kTfLiteOk;
    case Activation::kRelu: *lo = 0.0f; *hi = inf; return kTfLiteOk;
    case Activation::kReluN1To1: *lo = -1.0f; *hi = 1.0f; return kTfLiteOk;
    case Activation::kRelu6: *lo = 0.0f; *hi = 6.0f; return kTfLiteOk;
    default: break;
  }
  return ctx.Error("fused activation %d is not supported", static_cast<int>(a));
}

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_CHECK_UTIL_H_
