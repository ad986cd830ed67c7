// Copies the part of a decoded .tflite graph that a set of tensors depends
// on into a ModelWriter, with new tensor shapes inferred from new inputs.
//
// The copy is made on demand: Emit(t) emits the operators that produce
// source tensor t (and, recursively, their inputs), so asking for the
// pre-softmax logits leaves the softmax out. Constants are copied as they
// are. Optionally the spelled-out PReLU groups are fused into PRELU:
//   RELU(x) + alpha * NEG(RELU(NEG(x)))   ->  PRELU(x, alpha)
//   RELU(x) + m * (x - ABS(x))            ->  PRELU(x, 2 m)
// Both rewrites give bit-identical results: for x < 0 the groups compute
// 0 + alpha * x and 0 + m * (2 x) = (2 m) * x, for x >= 0 they give x.
#ifndef ZVE_TOOLS_GRAPH_REBUILD_H_
#define ZVE_TOOLS_GRAPH_REBUILD_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "model_data.h"
#include "zve/model_writer.h"

namespace zve {
namespace tools {

// Any failure to rebuild a graph (unexpected structure, bad shapes).
struct RebuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GraphRebuilder {
 public:
  GraphRebuilder(const tflite::rt::ModelData& source, ModelWriter& out, bool fuse_prelu);

  // A new run-time tensor or constant in the output; its shape is recorded.
  int NewTensor(const std::string& name, TfLiteType type, const std::vector<int>& shape);
  int NewConstant(const std::string& name, TfLiteType type, const std::vector<int>& shape, const void* data,
                  size_t bytes);
  int NewInt32Constant(const std::string& name, const std::vector<int>& values);
  int NewFloatConstant(const std::string& name, const std::vector<int>& shape, const std::vector<float>& values);
  // Adds an operator whose outputs are new tensors of the given shapes.
  void AddOperator(int code, const std::vector<int>& inputs, const std::vector<int>& outputs,
                   const tflite::rt::OpOptions& options = tflite::rt::OpOptions());

  // Makes source tensor `source_tensor` stand for output tensor `tensor`
  // (typically a source graph input fed from new input operators).
  void Bind(int source_tensor, int tensor);
  // The output tensor holding source tensor `source_tensor`'s value,
  // emitting its producers first.
  int Emit(int source_tensor);

  const std::vector<int>& shape(int tensor) const { return shapes_.at(static_cast<size_t>(tensor)); }
  int fused_prelu_count() const { return fused_prelu_; }

  // The source tensor that feeds the spelled-out softmax
  // (REDUCE_MAX / SUB / EXP / SUM / DIV) producing `probabilities`.
  int SoftmaxInput(int probabilities) const;
  // The operator producing source tensor t, or -1 (inputs and constants).
  int Producer(int source_tensor) const;

 private:
  const tflite::rt::TensorData& src(int t) const;
  bool IsConstant(int source_tensor) const;
  bool MatchPrelu(const tflite::rt::OperatorData& add, int* x, std::vector<float>* alpha) const;
  std::vector<int> InferShape(const tflite::rt::OperatorData& op, const std::vector<int>& inputs,
                              tflite::rt::OpOptions* options);

  const tflite::rt::ModelData& source_;
  ModelWriter& out_;
  bool fuse_prelu_;
  std::vector<int> producer_;             // per source tensor
  std::vector<int> mapped_;               // per source tensor, -1 until emitted
  std::vector<std::vector<int>> shapes_;  // per output tensor
  int fused_prelu_ = 0;
};

// Number of elements of a shape.
size_t ElementCount(const std::vector<int>& shape);
std::string ShapeText(const std::vector<int>& shape);

}  // namespace tools
}  // namespace zve

#endif  // ZVE_TOOLS_GRAPH_REBUILD_H_
