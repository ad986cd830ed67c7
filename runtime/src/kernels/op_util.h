// Checks and state shared by the convolution, pooling, fully connected and
// PReLU operators.
#ifndef ZVE_RUNTIME_KERNELS_OP_UTIL_H_
#define ZVE_RUNTIME_KERNELS_OP_UTIL_H_

#include <xnnpack.h>

#include <string>

#include "kernel_api.h"
#include "kernels/window.h"

namespace tflite {
namespace rt {

// "[1, 12, 12, 3]", for messages.
inline std::string ShapeString(const TfLiteTensor* t) {
  std::string s = "[";
  for (int i = 0; i < NumDims(t); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(Dim(t, i));
  }
  return s + "]";
}

// Fails unless `t` exists, is FLOAT32 and (for rank >= 0) has that rank.
inline TfLiteStatus CheckFloat(KernelContext& ctx, const TfLiteTensor* t, const char* what,
                               int rank) {
  if (t == nullptr) return ctx.Error("%s is missing", what);
  if (t->type != kTfLiteFloat32)
    return ctx.Error("%s must be FLOAT32, got %s", what, TfLiteTypeGetName(t->type));
  if (rank >= 0 && NumDims(t) != rank)
    return ctx.Error("%s must have rank %d, got shape %s", what, rank, ShapeString(t).c_str());
  return kTfLiteOk;
}

// Fails unless the node has between min_inputs and max_inputs inputs and one output.
inline TfLiteStatus CheckArity(KernelContext& ctx, int min_inputs, int max_inputs) {
  if (ctx.num_inputs() < min_inputs || ctx.num_inputs() > max_inputs) {
    if (min_inputs == max_inputs)
      return ctx.Error("expects %d inputs, got %d", min_inputs, ctx.num_inputs());
    return ctx.Error("expects %d to %d inputs, got %d", min_inputs, max_inputs, ctx.num_inputs());
  }
  if (ctx.num_outputs() != 1) return ctx.Error("expects 1 output, got %d", ctx.num_outputs());
  return kTfLiteOk;
}

// Looks up the fused activation's clamp range; fails for the ones a window
// operator cannot fuse.
inline TfLiteStatus ResolveActivation(KernelContext& ctx, ActivationRange* range) {
  if (!GetActivationRange(ctx.options().activation, range))
    return ctx.Error("fused activation %s (%d) is not supported",
                     ActivationName(ctx.options().activation),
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
    return ctx.Error("dilation factors must be positive, got %d x %d", o.dilation_h_factor,
                     o.dilation_w_factor);
  if (o.padding != Padding::kSame && o.padding != Padding::kValid)
    return ctx.Error("unknown padding %d", static_cast<int>(o.padding));
  if (s->kernel_h <= 0 || s->kernel_w <= 0)
    return ctx.Error("window must be positive, got %d x %d", s->kernel_h, s->kernel_w);
  if (s->in_h <= 0 || s->in_w <= 0)
    return ctx.Error("input has an empty spatial extent %d x %d", s->in_h, s->in_w);
  s->stride_h = o.stride_h;
  s->stride_w = o.stride_w;
  s->dilation_h = use_dilation ? o.dilation_h_factor : 1;
  s->dilation_w = use_dilation ? o.dilation_w_factor : 1;
  const WindowAxis y = ComputeWindowAxis(o.padding, s->in_h, s->kernel_h, s->stride_h, s->dilation_h);
  const WindowAxis x = ComputeWindowAxis(o.padding, s->in_w, s->kernel_w, s->stride_w, s->dilation_w);
  if (y.too_large || x.too_large)
    return ctx.Error("%d x %d window (strides %d x %d, dilation %d x %d) on the %d x %d input spans too many positions",
                     s->kernel_h, s->kernel_w, s->stride_h, s->stride_w, s->dilation_h, s->dilation_w,
                     s->in_h, s->in_w);
  if (y.out <= 0 || x.out <= 0)
    return ctx.Error("%d x %d window (dilation %d x %d) does not fit the %d x %d input with %s padding",
                     s->kernel_h, s->kernel_w, s->dilation_h, s->dilation_w, s->in_h, s->in_w,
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
  const long long total = static_cast<long long>(out - 1) * stride +
                          static_cast<long long>(kernel - 1) * dilation + 1 - in;
  const long long after = total - pad_before;
  return after > 0 ? static_cast<int>(after) : 0;
}

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OP_UTIL_H_
