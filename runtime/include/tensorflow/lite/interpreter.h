// The interpreter: runs one model graph on the CPU.
//
// Lifecycle: built by InterpreterBuilder; AllocateTensors() infers every
// shape, checks every operator, plans one arena and prepares the kernels
// (weights packed once); Invoke() then runs the nodes in order and allocates
// nothing. ResizeInputTensor() marks the shapes for re-inference at the next
// AllocateTensors(). Single-threaded: no thread is ever started, and one
// interpreter must not be used from two threads at once.
#ifndef TENSORFLOW_LITE_INTERPRETER_H_
#define TENSORFLOW_LITE_INTERPRETER_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

// TensorFlow Lite 2.x declares the class in tflite::impl, tflite::Interpreter
// being an alias of it, so the names a library built on it exports carry
// tflite::impl::Interpreter. ZVE_TFLITE_IMPL_NAMESPACE 1 declares it so (the
// installed stand-in, cmake/system_tflite, is built and installed that way);
// 0, the bundled build's, declares it in tflite.
#ifndef ZVE_TFLITE_IMPL_NAMESPACE
#define ZVE_TFLITE_IMPL_NAMESPACE 0
#endif

namespace tflite {

namespace rt {
class Graph;  // nodes, tensors and arena (private to the runtime)
}

class InterpreterBuilder;

#if ZVE_TFLITE_IMPL_NAMESPACE
namespace impl {
#endif

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  TfLiteStatus AllocateTensors();
  // kTfLiteError when tensors are not allocated or a kernel fails.
  TfLiteStatus Invoke();

  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;
  size_t nodes_size() const;

  // Null for an index out of range.
  TfLiteTensor* tensor(int tensor_index);
  const TfLiteTensor* tensor(int tensor_index) const;
  TfLiteTensor* input_tensor(size_t index) { return tensor(input_index(index)); }
  TfLiteTensor* output_tensor(size_t index) { return tensor(output_index(index)); }

  // Data of tensor `tensor_index` as T*, null when the index is out of range
  // or the element type is not T's.
  template <class T>
  T* typed_tensor(int tensor_index) {
    TfLiteTensor* t = tensor(tensor_index);
    if (t == nullptr || t->type != TypeOf<T>()) return nullptr;
    return reinterpret_cast<T*>(t->data.raw);
  }
  template <class T>
  T* typed_input_tensor(int index) {
    return typed_tensor<T>(input_index(static_cast<size_t>(index)));
  }
  template <class T>
  T* typed_output_tensor(int index) {
    return typed_tensor<T>(output_index(static_cast<size_t>(index)));
  }

  // New dimensions for an input tensor; shapes are inferred again at the next
  // AllocateTensors(), before which Invoke() fails.
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
  // Accepted for compatibility; the runtime is single-threaded.
  TfLiteStatus SetNumThreads(int num_threads);

  // Not part of the TensorFlow Lite API: run the plain reference kernels
  // instead of the fast paths (for tests and benchmarks). Takes effect at the
  // next AllocateTensors().
  void UseReferenceKernels(bool use_reference);

  ErrorReporter* error_reporter() const;

 private:
  friend class tflite::InterpreterBuilder;
  explicit Interpreter(std::unique_ptr<rt::Graph> graph);

  int input_index(size_t index) const;
  int output_index(size_t index) const;

  template <class T>
  static constexpr TfLiteType TypeOf();

  std::unique_ptr<rt::Graph> graph_;
};

template <>
constexpr TfLiteType Interpreter::TypeOf<float>() {
  return kTfLiteFloat32;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<int32_t>() {
  return kTfLiteInt32;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<uint8_t>() {
  return kTfLiteUInt8;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<int64_t>() {
  return kTfLiteInt64;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<bool>() {
  return kTfLiteBool;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<int16_t>() {
  return kTfLiteInt16;
}
template <>
constexpr TfLiteType Interpreter::TypeOf<int8_t>() {
  return kTfLiteInt8;
}

#if ZVE_TFLITE_IMPL_NAMESPACE
}  // namespace impl
using Interpreter = impl::Interpreter;
#endif

}  // namespace tflite

#endif  // TENSORFLOW_LITE_INTERPRETER_H_
