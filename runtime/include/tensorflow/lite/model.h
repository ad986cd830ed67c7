// Loading .tflite flat-buffer models and building interpreters from them.
#ifndef TENSORFLOW_LITE_MODEL_H_
#define TENSORFLOW_LITE_MODEL_H_

#include <cstddef>
#include <memory>

#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/core/api/op_resolver.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/stderr_reporter.h"

namespace tflite {

namespace rt {
class ModelData;  // the verified, decoded model (private to the runtime)
}

// A verified model. The file is read once, checked completely (flat-buffer
// structure, every buffer, shape and tensor index) and kept in memory; an
// interpreter built from it refers to its constant data, so the model must
// outlive every interpreter built from it.
class FlatBufferModel {
 public:
  // Null, with a message through `error_reporter`, when the file is missing,
  // unreadable, truncated or not a valid model.
  static std::unique_ptr<FlatBufferModel> BuildFromFile(const char* filename,
                                                        ErrorReporter* error_reporter = DefaultErrorReporter());
  // Copies `buffer` and verifies it as BuildFromFile does.
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(const char* buffer, size_t buffer_size,
                                                          ErrorReporter* error_reporter = DefaultErrorReporter());

  ~FlatBufferModel();
  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;

  bool initialized() const { return data_ != nullptr; }
  ErrorReporter* error_reporter() const { return error_reporter_; }
  const rt::ModelData* data() const { return data_.get(); }

 private:
  FlatBufferModel(std::unique_ptr<rt::ModelData> data, ErrorReporter* reporter);
  std::unique_ptr<rt::ModelData> data_;
  ErrorReporter* error_reporter_;
};

// Builds an interpreter for the model's first subgraph with kernels from
// `op_resolver`. Fails (kTfLiteError, message naming the operator and node)
// on an unsupported operator or an inconsistent graph.
class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver);
  ~InterpreterBuilder();
  InterpreterBuilder(const InterpreterBuilder&) = delete;
  InterpreterBuilder& operator=(const InterpreterBuilder&) = delete;

  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads);

 private:
  const FlatBufferModel& model_;
  const OpResolver& op_resolver_;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_MODEL_H_
