// Runs one operator's kernel outside an interpreter: typed tensors with
// owned storage, one node, and prepare / bind / eval through a
// KernelContext, as the interpreter calls them.
#ifndef ZVE_RUNTIME_TESTS_OP_TEST_UTIL_H_
#define ZVE_RUNTIME_TESTS_OP_TEST_UTIL_H_

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "ops/builtin_ops.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {
namespace rt {
namespace testing {

// Keeps every message reported, one per entry, and the last one apart.
class MessageLog : public ErrorReporter {
 public:
  using ErrorReporter::Report;
  int Report(const char* format, va_list args) override {
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    last = buffer;
    messages.push_back(last);
    return n;
  }
  std::string all() const {
    std::string s;
    for (const auto& m : messages) s += m + "\n";
    return s;
  }
  std::string last;
  std::vector<std::string> messages;
};

template <class T>
constexpr TfLiteType TypeOf();
template <>
constexpr TfLiteType TypeOf<float>() {
  return kTfLiteFloat32;
}
template <>
constexpr TfLiteType TypeOf<int32_t>() {
  return kTfLiteInt32;
}
template <>
constexpr TfLiteType TypeOf<uint8_t>() {
  return kTfLiteUInt8;
}
template <>
constexpr TfLiteType TypeOf<int8_t>() {
  return kTfLiteInt8;
}
template <>
constexpr TfLiteType TypeOf<int64_t>() {
  return kTfLiteInt64;
}
template <>
constexpr TfLiteType TypeOf<bool>() {
  return kTfLiteBool;
}

// What one Run gave: its status, the last error, whether bind left node
// state (for the element-wise kernels, an XNNPACK operator), and on success
// one output's shape and float values.
struct RunOutcome {
  TfLiteStatus status = kTfLiteError;
  std::string error;
  bool has_state = false;
  std::vector<int> shape;
  std::vector<float> values;
};

// One node with its tensors. Each tensor's storage has 64 spare bytes, since
// XNNPACK may read a little past the end of its inputs. Outputs are filled
// with 0xFF bytes (NaN for float32) before bind, so an element the kernel
// leaves unwritten shows.
class OpRunner {
 public:
  explicit OpRunner(const TfLiteRegistration* kernel) { node_.kernel = kernel; }
  ~OpRunner() {
    for (TfLiteTensor& t : tensors_) TfLiteIntArrayFree(t.dims);
  }
  OpRunner(const OpRunner&) = delete;
  OpRunner& operator=(const OpRunner&) = delete;

  // A tensor of `shape` holding `values` (constant: marked as model data).
  template <class T>
  int Input(const std::vector<int>& shape, const std::vector<T>& values, bool constant = false) {
    const int i = Tensor(TypeOf<T>(), shape, constant);
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d > 0 ? d : 0);
    std::vector<unsigned char>& s = storage_.back();
    for (size_t k = 0; k < n && k < values.size(); ++k) std::memcpy(&s[k * sizeof(T)], &values[k], sizeof(T));
    tensors_.back().data.raw = reinterpret_cast<char*>(s.data());
    return i;
  }
  // The float32 form, which also takes a braced list of values.
  int Input(const std::vector<int>& shape, const std::vector<float>& values, bool constant = false) {
    return Input<float>(shape, values, constant);
  }
  // A zero-filled tensor of any type; its data pointer is set at Bind, as
  // the interpreter sets non-constant ones after prepare.
  int Tensor(TfLiteType type, const std::vector<int>& shape, bool constant = false) {
    TfLiteTensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = type;
    t.dims = TfLiteIntArrayCreate(static_cast<int>(shape.size()));
    size_t n = 1;
    for (size_t k = 0; k < shape.size(); ++k) {
      t.dims->data[k] = shape[k];
      n *= static_cast<size_t>(shape[k] > 0 ? shape[k] : 0);
    }
    t.bytes = n * TfLiteTypeGetSize(type);
    t.allocation_type = constant ? kTfLiteMmapRo : kTfLiteArenaRw;
    tensors_.push_back(t);
    storage_.emplace_back(t.bytes + kSlack, 0);
    return static_cast<int>(tensors_.size()) - 1;
  }
  // An output tensor; its shape comes from prepare.
  int Output(TfLiteType type = kTfLiteFloat32) { return Tensor(type, {}); }
  // An index that the node lists as an omitted optional input.
  static constexpr int kOmitted = -1;

  void Node(const std::vector<int>& inputs, const std::vector<int>& outputs, const OpOptions& options = OpOptions()) {
    node_.inputs = inputs;
    node_.outputs = outputs;
    node_.options = options;
  }

  // prepare alone, with the fast path flag of the last Bind or Run.
  TfLiteStatus Prepare() {
    KernelContext ctx(tensors_, node_, &log_, fast_);
    return node_.kernel->prepare(ctx);
  }

  // prepare, storage for the outputs at their new size, every data pointer,
  // bind.
  TfLiteStatus Bind(bool fast) {
    fast_ = fast;
    if (Prepare() != kTfLiteOk) return kTfLiteError;
    for (int o : node_.outputs) {
      const TfLiteTensor& t = tensors_[static_cast<size_t>(o)];
      storage_[static_cast<size_t>(o)].assign(t.bytes + kSlack, 0xFF);
    }
    for (size_t i = 0; i < tensors_.size(); ++i) tensors_[i].data.raw = reinterpret_cast<char*>(storage_[i].data());
    if (node_.kernel->bind == nullptr) return kTfLiteOk;
    KernelContext ctx(tensors_, node_, &log_, fast_);
    return node_.kernel->bind(ctx);
  }

  // Evaluates on the current binding (inputs may have been rewritten).
  TfLiteStatus Eval() {
    KernelContext ctx(tensors_, node_, &log_, fast_);
    return node_.kernel->eval(ctx);
  }

  // Bind, then Eval.
  TfLiteStatus Run(bool fast) { return Bind(fast) != kTfLiteOk ? kTfLiteError : Eval(); }

  // Run, and what it gave with output `out`.
  RunOutcome RunFor(int out, bool fast) {
    RunOutcome result;
    result.status = Run(fast);
    if (result.status == kTfLiteOk) {
      result.shape = shape(out);
      result.values = values(out);
    }
    result.error = error();
    result.has_state = has_state();
    return result;
  }

  TfLiteTensor* tensor(int i) { return &tensors_[static_cast<size_t>(i)]; }
  std::vector<int> shape(int i) { return Shape(tensor(i)); }
  template <class T = float>
  std::vector<T> values(int i) {
    const TfLiteTensor& t = tensors_[static_cast<size_t>(i)];
    std::vector<T> v(t.bytes / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), t.data.raw, v.size() * sizeof(T));
    return v;
  }
  template <class T = float>
  T* data(int i) {
    return reinterpret_cast<T*>(tensors_[static_cast<size_t>(i)].data.raw);
  }
  const rt::Node& node() const { return node_; }
  bool has_state() const { return node_.state != nullptr; }
  const std::string& error() const { return log_.last; }

 private:
  static constexpr size_t kSlack = 64;

  std::vector<TfLiteTensor> tensors_;
  std::vector<std::vector<unsigned char>> storage_;
  rt::Node node_;
  MessageLog log_;
  bool fast_ = false;
};

// Options of CONV_2D or DEPTHWISE_CONV_2D.
inline OpOptions WindowOptions(Padding padding, int stride_h, int stride_w, int dilation_h = 1, int dilation_w = 1,
                               Activation act = Activation::kNone) {
  OpOptions o;
  o.padding = padding;
  o.stride_h = stride_h;
  o.stride_w = stride_w;
  o.dilation_h_factor = dilation_h;
  o.dilation_w_factor = dilation_w;
  o.activation = act;
  return o;
}

// Options of MAX_POOL_2D or AVERAGE_POOL_2D.
inline OpOptions PoolOptions(Padding padding, int filter_h, int filter_w, int stride_h, int stride_w,
                             Activation act = Activation::kNone) {
  OpOptions o;
  o.padding = padding;
  o.filter_height = filter_h;
  o.filter_width = filter_w;
  o.stride_h = stride_h;
  o.stride_w = stride_w;
  o.activation = act;
  return o;
}

inline std::vector<float> RandomFloats(size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline size_t Count(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// A trace of the first element where `got` and `want` differ by more than
// abs_tol + rel_tol * |want|, or "". Equal values (infinities too) and NaN
// against NaN match; NaN against a number differs.
inline std::string Mismatch(const std::vector<float>& got, const std::vector<float>& want, float abs_tol = 0.0f,
                            float rel_tol = 0.0f) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const float diff = std::fabs(got[i] - want[i]);
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    if (!both_nan && got[i] != want[i] && !(diff <= abs_tol + rel_tol * std::fabs(want[i])))
      return "element " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
  }
  return "";
}

// Index of the first element where a and b differ by more than
// abs_tol + rel_tol * |b| (NaN, and so infinity, always differs), or -1.
// Stricter than Mismatch: for comparing two finite computations.
inline long FirstMismatch(const std::vector<float>& a, const std::vector<float>& b, float abs_tol, float rel_tol) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float diff = std::fabs(a[i] - b[i]);
    if (!(diff <= abs_tol + rel_tol * std::fabs(b[i]))) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace testing
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_TESTS_OP_TEST_UTIL_H_
