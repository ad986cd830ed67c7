// FlatBufferModel and InterpreterBuilder.
#include "tensorflow/lite/model.h"

#include "graph.h"
#include "model_data.h"

namespace tflite {

FlatBufferModel::FlatBufferModel(std::unique_ptr<rt::ModelData> data, ErrorReporter* reporter)
    : data_(std::move(data)), error_reporter_(reporter) {}

FlatBufferModel::~FlatBufferModel() = default;

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(const char* filename, ErrorReporter* error_reporter) {
  if (error_reporter == nullptr) error_reporter = DefaultErrorReporter();
  if (filename == nullptr) {
    error_reporter->Report("BuildFromFile: no file name");
    return nullptr;
  }
  std::unique_ptr<rt::ModelData> data = rt::ModelData::Load(filename, error_reporter);
  if (data == nullptr) return nullptr;
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(std::move(data), error_reporter));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* buffer, size_t buffer_size,
                                                                  ErrorReporter* error_reporter) {
  if (error_reporter == nullptr) error_reporter = DefaultErrorReporter();
  std::unique_ptr<rt::ModelData> data = rt::ModelData::Parse(buffer, buffer_size, "model buffer", error_reporter);
  if (data == nullptr) return nullptr;
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(std::move(data), error_reporter));
}

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver)
    : model_(model), op_resolver_(op_resolver) {}

InterpreterBuilder::~InterpreterBuilder() = default;

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter) {
  return (*this)(interpreter, -1);
}

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads) {
  ErrorReporter* reporter = model_.error_reporter() != nullptr ? model_.error_reporter() : DefaultErrorReporter();
  if (interpreter == nullptr) {
    reporter->Report("InterpreterBuilder: null interpreter pointer");
    return kTfLiteError;
  }
  interpreter->reset();
  if (model_.data() == nullptr) {
    reporter->Report("InterpreterBuilder: the model is not initialised");
    return kTfLiteError;
  }
  std::unique_ptr<rt::Graph> graph = rt::Graph::Build(*model_.data(), op_resolver_, reporter);
  if (graph == nullptr) return kTfLiteError;
  std::unique_ptr<Interpreter> result(new Interpreter(std::move(graph)));
  if (result->SetNumThreads(num_threads) != kTfLiteOk) return kTfLiteError;
  *interpreter = std::move(result);
  return kTfLiteOk;
}

}  // namespace tflite
