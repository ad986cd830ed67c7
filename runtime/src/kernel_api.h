// The interface between the interpreter and the operator kernels.
//
// Every operator lives in one file under ops/ and exports one function,
// `const TfLiteRegistration* Register_<OPNAME>()`, listed once in
// ops/builtin_ops.def (which says what else a new operator may need). The interpreter calls, per node:
//   prepare  during AllocateTensors, in node order: check the inputs' types,
//            ranks and sizes, and set every output's shape. Data pointers are
//            not yet valid (constant inputs excepted).
//   bind     optional, after the arena is planned, when every data pointer is
//            final: create per-node state (packed weights, fast-path
//            operators, scratch). Everything Invoke needs is allocated here.
//   eval     during Invoke: compute the outputs; must not allocate.
// Kernels never see the flat buffer: the builder decodes each operator's
// options into OpOptions.
#ifndef ZVE_RUNTIME_KERNEL_API_H_
#define ZVE_RUNTIME_KERNEL_API_H_

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

struct TfLiteRegistration;

namespace tflite {
namespace rt {

// Values of the .tflite BuiltinOperator enum for the operators we run
// (ops/builtin_ops.def): kOpConv2D = 3 and the others.
enum BuiltinCode : int {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) kOp##Name = (CODE),
#include "ops/builtin_ops.def"
#undef ZRT_OP
};

// .tflite Padding enum.
enum class Padding : int { kSame = 0, kValid = 1 };

// .tflite ActivationFunctionType enum.
enum class Activation : int {
  kNone = 0,
  kRelu = 1,
  kReluN1To1 = 2,
  kRelu6 = 3,
  kTanh = 4,
  kSignBit = 5,
};

// The builtin options of one operator, decoded from the model. Each operator
// reads only the fields that its .tflite options table has; the rest keep
// their defaults (which are the .tflite schema's defaults).
struct OpOptions {
  // Conv2DOptions, DepthwiseConv2DOptions, Pool2DOptions
  Padding padding = Padding::kSame;
  int stride_w = 0;
  int stride_h = 0;
  int dilation_w_factor = 1;
  int dilation_h_factor = 1;
  int filter_width = 0;   // Pool2DOptions
  int filter_height = 0;  // Pool2DOptions
  int depth_multiplier = 0;
  // Fused activation of CONV_2D, DEPTHWISE_CONV_2D, pools, FULLY_CONNECTED,
  // ADD, SUB, MUL, DIV, CONCATENATION.
  Activation activation = Activation::kNone;
  bool keep_num_dims = false;                // FullyConnectedOptions
  float beta = 0.0f;                         // SoftmaxOptions
  bool keep_dims = false;                    // ReducerOptions (MEAN, SUM, REDUCE_MAX)
  int axis = 0;                              // ConcatenationOptions
  bool has_new_shape = false;                // ReshapeOptions present with new_shape
  std::vector<int> new_shape;                // ReshapeOptions
  TfLiteType in_data_type = kTfLiteNoType;   // CastOptions
  TfLiteType out_data_type = kTfLiteNoType;  // CastOptions
};

// Per-node state created by bind (or prepare) and kept until the next
// AllocateTensors or the interpreter's end.
struct NodeState {
  virtual ~NodeState() = default;
};

struct Node {
  int index = 0;  // position in the graph's execution order
  const TfLiteRegistration* kernel = nullptr;
  std::vector<int> inputs;   // tensor indices; -1 marks an omitted optional input
  std::vector<int> outputs;  // tensor indices
  OpOptions options;
  std::unique_ptr<NodeState> state;
};

class KernelContext;

}  // namespace rt
}  // namespace tflite

struct TfLiteRegistration {
  int builtin_code;
  const char* name;  // the .tflite operator name, e.g. "CONV_2D"
  TfLiteStatus (*prepare)(tflite::rt::KernelContext& ctx);
  TfLiteStatus (*bind)(tflite::rt::KernelContext& ctx);  // may be null
  TfLiteStatus (*eval)(tflite::rt::KernelContext& ctx);
};

namespace tflite {
namespace rt {

// What a kernel sees of the graph while it handles one node.
class KernelContext {
 public:
  KernelContext(std::vector<TfLiteTensor>& tensors, Node& node, ErrorReporter* reporter, bool allow_fast_path)
      : tensors_(tensors), node_(node), reporter_(reporter), allow_fast_path_(allow_fast_path) {}

  int num_inputs() const { return static_cast<int>(node_.inputs.size()); }
  int num_outputs() const { return static_cast<int>(node_.outputs.size()); }
  // Null for an omitted optional input or an index past the node's inputs.
  TfLiteTensor* input(int i) { return at(node_.inputs, i); }
  TfLiteTensor* output(int i) { return at(node_.outputs, i); }
  const OpOptions& options() const { return node_.options; }
  std::unique_ptr<NodeState>& state() { return node_.state; }
  const Node& node() const { return node_; }
  bool fast_path_allowed() const { return allow_fast_path_; }

  // Reports "<OPNAME> (node <n>): <message>" and returns kTfLiteError.
  TfLiteStatus Error(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
  {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    const char* name = node_.kernel != nullptr ? node_.kernel->name : "?";
    if (reporter_ != nullptr) reporter_->Report("%s (node %d): %s", name, node_.index, message);
    return kTfLiteError;
  }

  // Sets the shape of output i during prepare and its byte size from its
  // element type. Fails on a negative extent or a size that overflows.
  TfLiteStatus SetOutputShape(int i, const std::vector<int>& dims) {
    TfLiteTensor* t = output(i);
    if (t == nullptr) return Error("output %d is missing", i);
    size_t count = 1;
    for (int d : dims) {
      if (d < 0) return Error("output %d would get a negative extent %d", i, d);
      if (d != 0 && count > (size_t{1} << 40) / static_cast<size_t>(d)) return Error("output %d would be too large", i);
      count *= static_cast<size_t>(d);
    }
    const size_t element = TfLiteTypeGetSize(t->type);
    if (element == 0) return Error("output %d has an unsupported type %s", i, TfLiteTypeGetName(t->type));
    if (t->dims == nullptr || t->dims->size != static_cast<int>(dims.size())) {
      TfLiteIntArrayFree(t->dims);
      t->dims = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
    }
    for (size_t k = 0; k < dims.size(); ++k) t->dims->data[k] = dims[k];
    t->bytes = count * element;
    return kTfLiteOk;
  }

 private:
  TfLiteTensor* at(const std::vector<int>& list, int i) {
    if (i < 0 || i >= static_cast<int>(list.size())) return nullptr;
    const int t = list[static_cast<size_t>(i)];
    if (t < 0 || t >= static_cast<int>(tensors_.size())) return nullptr;
    return &tensors_[static_cast<size_t>(t)];
  }

  std::vector<TfLiteTensor>& tensors_;
  Node& node_;
  ErrorReporter* reporter_;
  bool allow_fast_path_;
};

// Helpers for kernels.
inline int NumDims(const TfLiteTensor* t) { return t->dims != nullptr ? t->dims->size : 0; }
inline int Dim(const TfLiteTensor* t, int i) { return t->dims->data[i]; }
inline size_t NumElements(const TfLiteTensor* t) {
  size_t n = 1;
  for (int i = 0; i < NumDims(t); ++i) n *= static_cast<size_t>(t->dims->data[i]);
  return n;
}
inline std::vector<int> Shape(const TfLiteTensor* t) {
  return t->dims != nullptr ? std::vector<int>(t->dims->data, t->dims->data + t->dims->size) : std::vector<int>();
}
inline bool IsConstant(const TfLiteTensor* t) { return t->allocation_type == kTfLiteMmapRo; }

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNEL_API_H_
