// tflite::Interpreter: the public face of rt::Graph.
#include "tensorflow/lite/interpreter.h"

#include "graph.h"

namespace tflite {

// Hands the public calls on to the single rt::Graph it owns, adding only bounds and range checks.
// The graph pointer is used unchecked, so a null result from Graph::Build must not be passed in.
// Callers take a tensor index from the input or output lists, and tensor() turns it into a
// pointer.
Interpreter::Interpreter(std::unique_ptr<rt::Graph> graph) : graph_(std::move(graph)) {}
Interpreter::~Interpreter() = default;

TfLiteStatus Interpreter::AllocateTensors() { return graph_->AllocateTensors(); }
TfLiteStatus Interpreter::Invoke() { return graph_->Invoke(); }

const std::vector<int>& Interpreter::inputs() const { return graph_->inputs(); }
const std::vector<int>& Interpreter::outputs() const { return graph_->outputs(); }
size_t Interpreter::tensors_size() const { return graph_->num_model_tensors(); }
size_t Interpreter::nodes_size() const { return graph_->num_model_nodes(); }

TfLiteTensor* Interpreter::tensor(int tensor_index) {
  auto& t = graph_->tensors();
  // The bound is the model's tensor count, not t.size(), because constants added by fusion sit
  // after the model's tensors and must stay hidden.
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= graph_->num_model_tensors()) return nullptr;
  return &t[static_cast<size_t>(tensor_index)];
}

const TfLiteTensor* Interpreter::tensor(int tensor_index) const {
  const auto& t = graph_->tensors();
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= graph_->num_model_tensors()) return nullptr;
  return &t[static_cast<size_t>(tensor_index)];
}

TfLiteStatus Interpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  return graph_->ResizeInputTensor(tensor_index, dims);
}

TfLiteStatus Interpreter::SetNumThreads(int num_threads) {
  if (num_threads < -1) {
    graph_->reporter()->Report("SetNumThreads: %d is not a thread count (-1 or above)", num_threads);
    return kTfLiteError;
  }
  return kTfLiteOk;
}

// Sets only a pending flag; using_reference_kernels() reads a separate one.
void Interpreter::UseReferenceKernels(bool use_reference) { graph_->UseReferenceKernels(use_reference); }

ErrorReporter* Interpreter::error_reporter() const { return graph_->reporter(); }

int Interpreter::input_index(size_t index) const {
  const auto& in = graph_->inputs();
  // With inputs {7}, index 0 gives tensor 7 and index 1 gives -1, which tensor() maps to null.
  return index < in.size() ? in[index] : -1;
}

int Interpreter::output_index(size_t index) const {
  const auto& out = graph_->outputs();
  return index < out.size() ? out[index] : -1;
}

}  // namespace tflite
