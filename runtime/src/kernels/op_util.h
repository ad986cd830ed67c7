// Checks and state shared by the operators' prepare and bind functions:
// arity, types, ranks and constant data for every operator; the window,
// activation and XNNPACK node state of the convolution, pooling, fully
// connected and PReLU operators. Every failure goes through ctx.Error with a
// message that names the input and what is wrong.
#ifndef ZVE_RUNTIME_KERNELS_OP_UTIL_H_
#define ZVE_RUNTIME_KERNELS_OP_UTIL_H_

#include <xnnpack.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "kernels/window.h"

namespace tflite {
namespace rt {

// The dimensions in brackets, joined by `separator`, for messages.
inline std::string JoinShape(const std::vector<int>& shape, const char* separator) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += separator;
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// "[2,3,4]": the element-wise, shape and reduction operators' messages.
inline std::string ShapeText(const std::vector<int>& shape) { return JoinShape(shape, ","); }
inline std::string ShapeText(const TfLiteTensor* t) { return ShapeText(Shape(t)); }

// "[1, 12, 12, 3]": the window, fully connected and PReLU operators'
// messages.
inline std::string ShapeString(const TfLiteTensor* t) { return JoinShape(Shape(t), ", "); }

// Inputs in [min_inputs, max_inputs]; `verb` words the count found ("has"
// or "got").
inline TfLiteStatus CheckInputCount(KernelContext& ctx, int min_inputs, int max_inputs, const char* verb) {
  if (ctx.num_inputs() >= min_inputs && ctx.num_inputs() <= max_inputs) return kTfLiteOk;
  if (min_inputs == max_inputs) return ctx.Error("expects %d inputs, %s %d", min_inputs, verb, ctx.num_inputs());
  return ctx.Error("expects %d to %d inputs, %s %d", min_inputs, max_inputs, verb, ctx.num_inputs());
}

// A constant's buffer holds at least its shape's elements (a corrupt model
// could pair a long shape with a short buffer).
inline TfLiteStatus CheckConstantSize(KernelContext& ctx, const TfLiteTensor* t, int index) {
  if (!IsConstant(t)) return kTfLiteOk;
  const size_t element = TfLiteTypeGetSize(t->type);
  const size_t n = NumElements(t);
  if (element != 0 && ((n > 0 && t->data.raw == nullptr) || t->bytes < n * element))
    return ctx.Error("constant input %d holds %zu bytes, too few for %zu elements of %s", index, t->bytes, n,
                     TfLiteTypeGetName(t->type));
  return kTfLiteOk;
}

// Inputs [min_inputs, max_inputs] all present, and `outputs` outputs; every
// constant input's buffer is as large as its shape says.
inline TfLiteStatus CheckInputsOutputs(KernelContext& ctx, int min_inputs, int max_inputs, int outputs) {
  if (CheckInputCount(ctx, min_inputs, max_inputs, "has") != kTfLiteOk) return kTfLiteError;
  for (int i = 0; i < min_inputs; ++i)
    if (ctx.input(i) == nullptr) return ctx.Error("input %d is missing", i);
  for (int i = 0; i < ctx.num_inputs(); ++i)
    if (ctx.input(i) != nullptr && CheckConstantSize(ctx, ctx.input(i), i) != kTfLiteOk) return kTfLiteError;
  if (ctx.num_outputs() != outputs) return ctx.Error("expects %d outputs, has %d", outputs, ctx.num_outputs());
  for (int i = 0; i < outputs; ++i)
    if (ctx.output(i) == nullptr) return ctx.Error("output %d is missing", i);
  return kTfLiteOk;
}

inline TfLiteStatus CheckType(KernelContext& ctx, const TfLiteTensor* t, const char* what, TfLiteType expected) {
  if (t->type != expected)
    return ctx.Error("%s has type %s, expected %s", what, TfLiteTypeGetName(t->type), TfLiteTypeGetName(expected));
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
inline TfLiteStatus CheckSameType(KernelContext& ctx, const TfLiteTensor* t, const char* what, const TfLiteTensor* like,
                                  const char* like_what) {
  if (t->type != like->type)
    return ctx.Error("%s has type %s, %s has %s", what, TfLiteTypeGetName(t->type), like_what,
                     TfLiteTypeGetName(like->type));
  return kTfLiteOk;
}

inline TfLiteStatus CheckMaxRank(KernelContext& ctx, const TfLiteTensor* t, const char* what, int max_rank) {
  if (NumDims(t) > max_rank)
    return ctx.Error("%s has rank %d (shape %s); at most %d is supported", what, NumDims(t), ShapeText(t).c_str(),
                     max_rank);
  return kTfLiteOk;
}

// The element-by-element size of `t` is consistent with its byte size (a
// constant tensor's buffer may be short in a corrupt model).
inline TfLiteStatus CheckConstantData(KernelContext& ctx, const TfLiteTensor* t, const char* what) {
  if (!IsConstant(t)) return ctx.Error("%s must be a constant tensor", what);
  const size_t element = TfLiteTypeGetSize(t->type);
  if (t->data.raw == nullptr && NumElements(t) > 0) return ctx.Error("%s has no data", what);
  if (element == 0 || t->bytes < NumElements(t) * element)
    return ctx.Error("%s holds %zu bytes, too few for shape %s", what, t->bytes, ShapeText(t).c_str());
  return kTfLiteOk;
}

// The values of a constant int32 tensor of rank 0 or 1 (a list of axes, a
// permutation, a shape).
inline TfLiteStatus ReadConstantInts(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                                     std::vector<int>* values) {
  if (t->type != kTfLiteInt32) return ctx.Error("%s has type %s, expected INT32", what, TfLiteTypeGetName(t->type));
  if (NumDims(t) > 1) return ctx.Error("%s must be a scalar or a 1-D list, has shape %s", what, ShapeText(t).c_str());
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
    case Activation::kNone:
      *lo = -inf;
      *hi = inf;
      return kTfLiteOk;
    case Activation::kRelu:
      *lo = 0.0f;
      *hi = inf;
      return kTfLiteOk;
    case Activation::kReluN1To1:
      *lo = -1.0f;
      *hi = 1.0f;
      return kTfLiteOk;
    case Activation::kRelu6:
      *lo = 0.0f;
      *hi = 6.0f;
      return kTfLiteOk;
    default: break;
  }
  return ctx.Error("fused activation %d is not supported", static_cast<int>(a));
}

// ---------------------------------------------------------------------------
// Window, fully connected and PReLU operators

// Fails unless `t` exists, is FLOAT32 and (for rank >= 0) has that rank.
inline TfLiteStatus CheckFloat(KernelContext& ctx, const TfLiteTensor* t, const char* what, int rank) {
  if (t == nullptr) return ctx.Error("%s is missing", what);
  if (t->type != kTfLiteFloat32) return ctx.Error("%s must be FLOAT32, got %s", what, TfLiteTypeGetName(t->type));
  if (rank >= 0 && NumDims(t) != rank)
    return ctx.Error("%s must have rank %d, got shape %s", what, rank, ShapeString(t).c_str());
  return kTfLiteOk;
}

// Fails unless the node has between min_inputs and max_inputs inputs and one output.
inline TfLiteStatus CheckArity(KernelContext& ctx, int min_inputs, int max_inputs) {
  if (CheckInputCount(ctx, min_inputs, max_inputs, "got") != kTfLiteOk) return kTfLiteError;
  if (ctx.num_outputs() != 1) return ctx.Error("expects 1 output, got %d", ctx.num_outputs());
  return kTfLiteOk;
}

// Looks up the fused activation's clamp range; fails for the ones a window
// operator cannot fuse.
inline TfLiteStatus ResolveActivation(KernelContext& ctx, ActivationRange* range) {
  if (!GetActivationRange(ctx.options().activation, range))
    return ctx.Error("fused activation %s (%d) is not supported", ActivationName(ctx.options().activation),
                     static_cast<int>(ctx.options().activation));
  return kTfLiteOk;
}

// Fills the spatial part of `s` (in_h, in_w and kernel_h, kernel_w set by the
// caller) from the node's padding, strides and dilations.
inline TfLiteStatus ResolveWindow(KernelContext& ctx, bool use_dilation, WindowShape* s) {
  const OpOptions& o = ctx.options();
  if (o.stride_h <= 0 || o.stride_w <= 0)
    return ctx.Error("strides must be positive, got %d x %d", o.stride_h, o.stride_w);
  if (use_dilation && (o.dilation_h_factor <= 0 || o.dilation_w_factor <= 0))
    return ctx.Error("dilation factors must be positive, got %d x %d", o.dilation_h_factor, o.dilation_w_factor);
  if (o.padding != Padding::kSame && o.padding != Padding::kValid)
    return ctx.Error("unknown padding %d", static_cast<int>(o.padding));
  if (s->kernel_h <= 0 || s->kernel_w <= 0)
    return ctx.Error("window must be positive, got %d x %d", s->kernel_h, s->kernel_w);
  if (s->in_h <= 0 || s->in_w <= 0) return ctx.Error("input has an empty spatial extent %d x %d", s->in_h, s->in_w);
  s->stride_h = o.stride_h;
  s->stride_w = o.stride_w;
  s->dilation_h = use_dilation ? o.dilation_h_factor : 1;
  s->dilation_w = use_dilation ? o.dilation_w_factor : 1;
  const WindowAxis y = ComputeWindowAxis(o.padding, s->in_h, s->kernel_h, s->stride_h, s->dilation_h);
  const WindowAxis x = ComputeWindowAxis(o.padding, s->in_w, s->kernel_w, s->stride_w, s->dilation_w);
  if (y.too_large || x.too_large)
    return ctx.Error("%d x %d window (strides %d x %d, dilation %d x %d) on the %d x %d input spans too many positions",
                     s->kernel_h, s->kernel_w, s->stride_h, s->stride_w, s->dilation_h, s->dilation_w, s->in_h,
                     s->in_w);
  if (y.out <= 0 || x.out <= 0)
    return ctx.Error("%d x %d window (dilation %d x %d) does not fit the %d x %d input with %s padding", s->kernel_h,
                     s->kernel_w, s->dilation_h, s->dilation_w, s->in_h, s->in_w,
                     o.padding == Padding::kSame ? "SAME" : "VALID");
  s->out_h = y.out;
  s->out_w = x.out;
  s->pad_top = y.pad_before;
  s->pad_left = x.pad_before;
  return kTfLiteOk;
}

// Shared prepare of MAX_POOL_2D and AVERAGE_POOL_2D: one NHWC float32 input,
// the window from the options, output [N, OH, OW, C].
inline TfLiteStatus PreparePool(KernelContext& ctx, WindowShape* s) {
  if (CheckArity(ctx, 1, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* input = ctx.input(0);
  if (CheckFloat(ctx, input, "input", 4) != kTfLiteOk) return kTfLiteError;
  if (CheckFloat(ctx, ctx.output(0), "output", -1) != kTfLiteOk) return kTfLiteError;
  s->batch = Dim(input, 0);
  s->in_h = Dim(input, 1);
  s->in_w = Dim(input, 2);
  s->in_c = Dim(input, 3);
  s->out_c = s->in_c;
  s->kernel_h = ctx.options().filter_height;
  s->kernel_w = ctx.options().filter_width;
  if (ResolveWindow(ctx, /*use_dilation=*/false, s) != kTfLiteOk) return kTfLiteError;
  if (ResolveActivation(ctx, &s->act) != kTfLiteOk) return kTfLiteError;
  return ctx.SetOutputShape(0, {s->batch, s->out_h, s->out_w, s->out_c});
}

// Node state that owns an XNNPACK operator (null when the reference kernel runs).
struct XnnNodeState : NodeState {
  xnn_operator_t op = nullptr;
  ~XnnNodeState() override {
    if (op != nullptr) xnn_delete_operator(op);
  }
  XnnNodeState() = default;
  XnnNodeState(const XnnNodeState&) = delete;
  XnnNodeState& operator=(const XnnNodeState&) = delete;
  void Drop() {
    if (op != nullptr) xnn_delete_operator(op);
    op = nullptr;
  }
  // True when bind set up a fast kernel for eval.
  virtual bool FastPathReady() const { return op != nullptr; }
};

// XNNPACK's window operators keep one pointer per window cell of every
// output pixel. Beyond this many (only a damaged or absurd file asks for it)
// the reference kernel runs instead of allocating gigabytes at bind.
constexpr long long kMaxXnnIndirection = 1LL << 24;
inline bool XnnIndirectionFits(const WindowShape& s) {
  const long long pixels = static_cast<long long>(s.batch) * s.out_h * s.out_w;
  const long long cells = static_cast<long long>(s.kernel_h) * s.kernel_w;
  return pixels > 0 && cells <= kMaxXnnIndirection / pixels;
}

// Padding after the last element that the window needs on one axis.
inline int PadAfter(int in, int out, int kernel, int stride, int dilation, int pad_before) {
  const long long total =
      static_cast<long long>(out - 1) * stride + static_cast<long long>(kernel - 1) * dilation + 1 - in;
  const long long after = total - pad_before;
  return after > 0 ? static_cast<int>(after) : 0;
}

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OP_UTIL_H_
