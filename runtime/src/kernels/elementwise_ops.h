// Shared prepare / bind / eval of the element-wise operators. Each operator
// file (ops/add.cc, ops/abs.cc, ...) registers these with its own kind.
//
// Binary operators (ADD, SUB, MUL, DIV, MAXIMUM, MINIMUM) take two float32
// inputs that broadcast NumPy-style up to rank 6; ADD, SUB, MUL and DIV apply
// the fused activation of their options. Unary operators (ABS, NEG, EXP, RELU,
// RELU6, LOGISTIC, TANH) map a float32 tensor onto one of the same shape.
//
// Where the fast path is allowed and XNNPACK has the operator (and, for a
// broadcast, is the faster kernel: see XnnpackSuitsBroadcast), bind creates
// and sets up an XNNPACK operator on the final data pointers; eval then only
// runs it (no thread pool). Otherwise eval runs the reference kernel.
#ifndef ZVE_RUNTIME_KERNELS_ELEMENTWISE_OPS_H_
#define ZVE_RUNTIME_KERNELS_ELEMENTWISE_OPS_H_

#include <xnnpack.h>

#include <cstddef>

#include "kernel_api.h"

namespace tflite {
namespace rt {

enum class BinaryKind { kAdd, kSub, kMul, kDiv, kMaximum, kMinimum };
enum class UnaryKind { kAbs, kNeg, kExp, kRelu, kRelu6, kLogistic, kTanh };

TfLiteStatus PrepareBinary(KernelContext& ctx, BinaryKind kind);
TfLiteStatus BindBinary(KernelContext& ctx, BinaryKind kind);
TfLiteStatus EvalBinary(KernelContext& ctx, BinaryKind kind);

TfLiteStatus PrepareUnary(KernelContext& ctx, UnaryKind kind);
TfLiteStatus BindUnary(KernelContext& ctx, UnaryKind kind);
TfLiteStatus EvalUnary(KernelContext& ctx, UnaryKind kind);

// Whether XNNPACK is the faster kernel for broadcasting `a` against `b`:
// true when the broadcast is one contiguous run, or its innermost runs hold
// at least kXnnpackMinBroadcastRun elements; otherwise the reference loop is
// faster and the fast path uses it.
constexpr size_t kXnnpackMinBroadcastRun = 256;
bool XnnpackSuitsBroadcast(const TfLiteTensor* a, const TfLiteTensor* b);

// Owns one XNNPACK operator set up in bind; deletes it with the node state.
struct XnnOperatorState : NodeState {
  ~XnnOperatorState() override;
  xnn_operator_t op = nullptr;
};

// Runs the node's XNNPACK operator if bind made one. Sets *ran to whether it
// did; fails only when XNNPACK reports an error.
TfLiteStatus RunXnnOperator(KernelContext& ctx, bool* ran);

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_ELEMENTWISE_OPS_H_
