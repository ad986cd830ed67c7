// The interpreter's state: tensors, nodes in execution order and the arena.
#ifndef ZVE_RUNTIME_GRAPH_H_
#define ZVE_RUNTIME_GRAPH_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel_api.h"
#include "model_data.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/core/api/op_resolver.h"

namespace tflite {
namespace rt {

class Graph {
 public:
  // Builds nodes for every operator with kernels from `resolver`. Returns
  // null, with a message naming the operator and node, on an unsupported
  // operator or an inconsistent graph.
  static std::unique_ptr<Graph> Build(const ModelData& model, const OpResolver& resolver, ErrorReporter* reporter);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  TfLiteStatus AllocateTensors();
  TfLiteStatus Invoke();
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
  void UseReferenceKernels(bool use_reference) { use_reference_pending_ = use_reference; }

  // The model's tensors come first; tensors the runtime adds for fused
  // nodes follow and are not part of the public tensor list.
  size_t num_model_tensors() const { return num_model_tensors_; }
  size_t num_model_nodes() const { return plain_.size(); }
  std::vector<TfLiteTensor>& tensors() { return tensors_; }
  const std::vector<TfLiteTensor>& tensors() const { return tensors_; }
  // The nodes that run, after the last AllocateTensors.
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }
  ErrorReporter* reporter() const { return reporter_; }
  bool allocated() const { return allocated_; }
  size_t arena_bytes() const { return arena_size_; }
  bool using_reference_kernels() const { return use_reference_; }

 private:
  // One node as the model gives it (or as a fusion made it).
  struct NodeSpec {
    int index;  // the model's operator index, used in messages
    int code;
    const TfLiteRegistration* kernel;
    std::vector<int> inputs;
    std::vector<int> outputs;
    OpOptions options;
  };

  Graph() = default;
  bool SetDims(TfLiteTensor& t, const std::vector<int>& dims);
  // Build's steps; each reports its first defect and returns false.
  bool BuildTensors();
  bool MarkInputs(std::vector<bool>* is_input);
  bool BuildNodes(const OpResolver& resolver, const std::vector<bool>& is_input, std::vector<int>* producer);
  bool CheckNodeTensors(size_t n, const char* name, const std::vector<bool>& is_input, std::vector<int>* producer);
  bool CheckOutputsWritten(const std::vector<bool>& is_input, const std::vector<int>& producer);
  void FusePrelu(const TfLiteRegistration* prelu);
  void FuseConvPrelu(const TfLiteRegistration* conv, const TfLiteRegistration* fused);
  void ActivateNodes(bool fused);
  bool PlanArena();

  struct FreeAligned {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  const ModelData* model_ = nullptr;
  ErrorReporter* reporter_ = nullptr;
  std::vector<TfLiteTensor> tensors_;
  size_t num_model_tensors_ = 0;
  std::vector<std::unique_ptr<uint8_t, FreeAligned>> added_constants_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  std::vector<NodeSpec> plain_;  // the model's operators, in order
  std::vector<NodeSpec> fused_;  // with activation patterns fused; empty if none
  std::vector<Node> nodes_;      // the nodes that run (from plain_ or fused_)
  bool nodes_active_ = false;
  bool nodes_fused_ = false;
  // Per tensor, for the running nodes: position of the node that writes it
  // (-1: none) and of the last node that reads it (nodes_.size() when it must
  // live to the end: graph inputs, outputs and variables; -1: never read).
  std::vector<int> producer_;
  std::vector<int> last_use_;
  std::unique_ptr<uint8_t, FreeAligned> arena_;
  size_t arena_capacity_ = 0;
  size_t arena_size_ = 0;
  bool allocated_ = false;
  bool use_reference_ = false;
  bool use_reference_pending_ = false;
};

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_GRAPH_H_
