// Runs one operator's kernel outside an interpreter: tensors with owned
// storage, one node, prepare / bind / eval through a KernelContext.
#ifndef ZVE_RUNTIME_TESTS_OP_TEST_UTIL_H_
#define ZVE_RUNTIME_TESTS_OP_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {
namespace rt {
namespace ops {
#define ZRT_OP(NAME) const TfLiteRegistration* Register_##NAME();
#include "ops/builtin_ops.def"
#undef ZRT_OP
}  // namespace ops

namespace testing {

// Keeps the last message reported.
class CapturingReporter : public ErrorReporter {
 public:
  using ErrorReporter::Report;
  int Report(const char* format, va_list args) override {
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    last = buffer;
    ++count;
    return n;
  }
  std::string last;
  int count = 0;
};

// One node and its tensors. Storage is 64 bytes longer than each tensor,
// since XNNPACK kernels may read a few bytes past their inputs.
class OpHarness {
 public:
  static constexpr size_t kSlack = 64;

  explicit OpHarness(const TfLiteRegistration* kernel) { node_.kernel = kernel; }
  ~OpHarness() {
    for (TfLiteTensor& t : tensors_) TfLiteIntArrayFree(t.dims);
  }
  OpHarness(const OpHarness&) = delete;
  OpHarness& operator=(const OpHarness&) = delete;

  // Adds a tensor; a non-empty `data` is copied in and, with `constant`,
  // the tensor is marked as model data (kTfLiteMmapRo).
  int AddTensor(const std::vector<int>& dims, const std::vector<float>& data = {},
                bool constant = false, TfLiteType type = kTfLiteFloat32) {
    TfLiteTensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = type;
    t.dims = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
    size_t count = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
      t.dims->data[i] = dims[i];
      count *= static_cast<size_t>(dims[i] > 0 ? dims[i] : 0);
    }
    t.bytes = count * TfLiteTypeGetSize(type);
    t.allocation_type = constant ? kTfLiteMmapRo : kTfLiteArenaRw;
    tensors_.push_back(t);
    storage_.emplace_back(t.bytes + kSlack, 0);
    if (!data.empty()) {
      std::memcpy(storage_.back().data(), data.data(),
                  std::min(t.bytes, data.size() * sizeof(float)));
    }
    return static_cast<int>(tensors_.size()) - 1;
  }

  void SetNode(const std::vector<int>& inputs, const std::vector<int>& outputs,
               const OpOptions& options) {
    node_.inputs = inputs;
    node_.outputs = outputs;
    node_.options = options;
  }

  // prepare; then the outputs get storage of their new size, filled with
  // NaN, and data pointers are set; then bind.
  TfLiteStatus Prepare(bool fast) {
    fast_ = fast;
    KernelContext ctx(tensors_, node_, &reporter_, fast_);
    if (node_.kernel->prepare(ctx) != kTfLiteOk) return kTfLiteError;
    for (int o : node_.outputs) {
      storage_[static_cast<size_t>(o)].assign(tensors_[static_cast<size_t>(o)].bytes + kSlack, 0);
      float* f = reinterpret_cast<float*>(storage_[static_cast<size_t>(o)].data());
      for (size_t i = 0; i < tensors_[static_cast<size_t>(o)].bytes / sizeof(float); ++i)
        f[i] = std::numeric_limits<float>::quiet_NaN();
    }
    for (size_t i = 0; i < tensors_.size(); ++i) tensors_[i].data.raw = reinterpret_cast<char*>(storage_[i].data());
    if (node_.kernel->bind != nullptr) {
      KernelContext bind_ctx(tensors_, node_, &reporter_, fast_);
      if (node_.kernel->bind(bind_ctx) != kTfLiteOk) return kTfLiteError;
    }
    return kTfLiteOk;
  }

  TfLiteStatus Invoke() {
    KernelContext ctx(tensors_, node_, &reporter_, fast_);
    return node_.kernel->eval(ctx);
  }

  TfLiteTensor* tensor(int i) { return &tensors_[static_cast<size_t>(i)]; }
  std::vector<int> shape(int i) { return Shape(tensor(i)); }
  float* data(int i) { return reinterpret_cast<float*>(storage_[static_cast<size_t>(i)].data()); }
  std::vector<float> values(int i) {
    const float* f = data(i);
    return std::vector<float>(f, f + tensors_[static_cast<size_t>(i)].bytes / sizeof(float));
  }
  const Node& node() const { return node_; }
  const std::string& error() const { return reporter_.last; }

 private:
  std::vector<TfLiteTensor> tensors_;
  std::vector<std::vector<unsigned char>> storage_;
  Node node_;
  CapturingReporter reporter_;
  bool fast_ = false;
};

inline std::vector<float> RandomFloats(size_t n, std::mt19937& rng, float lo = -1.0f,
                                       float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Index of the first element where a and b differ by more than
// abs_tol + rel_tol * |b| (NaN always differs), or -1.
inline long FirstMismatch(const std::vector<float>& a, const std::vector<float>& b,
                          float abs_tol, float rel_tol) {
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
