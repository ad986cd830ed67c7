// Graph building, shape inference and execution; the PReLU fusions are in
// graph_prelu_fusion.cc, the arena plan in graph_arena.cc.
#include "graph.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ops/builtin_ops.h"

namespace tflite {
namespace rt {
namespace {

constexpr int kMaxRank = 8;
constexpr size_t kMaxTensorBytes = size_t{1} << 32;
constexpr int kCustomCode = 32;

const char* OpName(int code) {
  const char* name = BuiltinOperatorName(code);
  return name != nullptr ? name : "unknown operator";
}

}  // namespace

Graph::~Graph() {
  // Kernel state may refer to tensor data; drop it before the arena goes.
  for (Node& n : nodes_) n.state.reset();
  for (TfLiteTensor& t : tensors_) TfLiteIntArrayFree(t.dims);
}

bool Graph::SetDims(TfLiteTensor& t, const std::vector<int>& dims) {
  if (t.dims == nullptr || t.dims->size != static_cast<int>(dims.size())) {
    TfLiteIntArrayFree(t.dims);
    t.dims = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
    if (t.dims == nullptr) return false;
  }
  for (size_t k = 0; k < dims.size(); ++k) t.dims->data[k] = dims[k];
  return true;
}

std::unique_ptr<Graph> Graph::Build(const ModelData& model, const OpResolver& resolver, ErrorReporter* reporter) {
  std::unique_ptr<Graph> g(new Graph());
  g->model_ = &model;
  g->reporter_ = reporter;
  const size_t num_tensors = model.tensors().size();
  std::vector<bool> is_input(num_tensors, false);
  std::vector<int> producer(num_tensors, -1);
  if (!g->BuildTensors() || !g->MarkInputs(&is_input) || !g->BuildNodes(resolver, is_input, &producer) ||
      !g->CheckOutputsWritten(is_input, producer))
    return nullptr;
  g->num_model_tensors_ = num_tensors;
  if (const TfLiteRegistration* prelu = resolver.FindOp(kOpPrelu, 1)) g->FusePrelu(prelu);
  // Only this runtime's own CONV_2D has the fused form (a resolver may map
  // the builtin to another kernel).
  if (resolver.FindOp(kOpConv2D, 1) == ops::Register_CONV_2D())
    g->FuseConvPrelu(ops::Register_CONV_2D(), ops::Register_CONV_2D_PRELU());
  return g;
}

// One TfLiteTensor per model tensor: constants point into the model's
// data, everything else is planned into the arena later.
bool Graph::BuildTensors() {
  const auto& tds = model_->tensors();
  tensors_.resize(tds.size());
  for (size_t i = 0; i < tds.size(); ++i) {
    const TensorData& td = tds[i];
    TfLiteTensor& t = tensors_[i];
    std::memset(&t, 0, sizeof(t));
    t.type = td.type;
    t.name = td.name.c_str();
    t.is_variable = td.is_variable;
    if (!SetDims(t, td.shape)) {
      reporter_->Report("out of memory");
      return false;
    }
    size_t count = 1;
    for (int d : td.shape) count *= static_cast<size_t>(d);
    t.bytes = count * TfLiteTypeGetSize(td.type);
    if (td.data != nullptr) {
      t.allocation_type = kTfLiteMmapRo;
      // Kernels only read constants; the pointer type is TensorFlow Lite's.
      t.data.raw = const_cast<char*>(reinterpret_cast<const char*>(td.data));
    } else {
      t.allocation_type = kTfLiteArenaRw;
    }
  }
  return true;
}

// The graph's inputs, which must not be constants.
bool Graph::MarkInputs(std::vector<bool>* is_input) {
  const auto& tds = model_->tensors();
  inputs_ = model_->inputs();
  outputs_ = model_->outputs();
  for (int i : inputs_) {
    if (tds[static_cast<size_t>(i)].data != nullptr) {
      reporter_->Report("%s: graph input tensor %d '%s' is constant", model_->origin().c_str(), i,
                        tds[static_cast<size_t>(i)].name.c_str());
      return false;
    }
    (*is_input)[static_cast<size_t>(i)] = true;
  }
  return true;
}

// A node per operator, each with a kernel from the resolver, in an order
// where every input is written before it is read.
bool Graph::BuildNodes(const OpResolver& resolver, const std::vector<bool>& is_input, std::vector<int>* producer) {
  const auto& ops = model_->operators();
  plain_.reserve(ops.size());
  for (size_t n = 0; n < ops.size(); ++n) {
    const OperatorData& od = ops[n];
    if (od.builtin_code == kCustomCode) {
      reporter_->Report("Unsupported custom operator '%s' at node %zu", od.custom_code.c_str(), n);
      return false;
    }
    const TfLiteRegistration* kernel = resolver.FindOp(od.builtin_code, od.version);
    if (kernel == nullptr) {
      reporter_->Report("Unsupported operator %s (builtin code %d, version %d) at node %zu", OpName(od.builtin_code),
                        od.builtin_code, od.version, n);
      return false;
    }
    const char* name = kernel->name != nullptr ? kernel->name : OpName(od.builtin_code);
    if (kernel->prepare == nullptr || kernel->eval == nullptr) {
      reporter_->Report("%s (node %zu): kernel lacks a prepare or eval step", name, n);
      return false;
    }
    if (!CheckNodeTensors(n, name, is_input, producer)) return false;
    plain_.push_back({static_cast<int>(n), od.builtin_code, kernel, od.inputs, od.outputs, od.options});
  }
  return true;
}

// Node n's inputs are available (constant, graph input, variable or
// written earlier) and its outputs are written by it alone.
bool Graph::CheckNodeTensors(size_t n, const char* name, const std::vector<bool>& is_input,
                             std::vector<int>* producer) {
  const auto& tds = model_->tensors();
  const OperatorData& od = model_->operators()[n];
  for (int t : od.inputs) {
    if (t < 0) continue;
    const size_t ti = static_cast<size_t>(t);
    const bool available = tds[ti].data != nullptr || is_input[ti] || tds[ti].is_variable || (*producer)[ti] >= 0;
    if (!available) {
      reporter_->Report("%s (node %zu): input tensor %d '%s' is not written by any earlier node", name, n, t,
                        tds[ti].name.c_str());
      return false;
    }
  }
  for (int t : od.outputs) {
    const size_t ti = static_cast<size_t>(t);
    if (tds[ti].data != nullptr) {
      reporter_->Report("%s (node %zu): output tensor %d '%s' is constant", name, n, t, tds[ti].name.c_str());
      return false;
    }
    if (is_input[ti]) {
      reporter_->Report("%s (node %zu): output tensor %d '%s' is a graph input", name, n, t, tds[ti].name.c_str());
      return false;
    }
    if ((*producer)[ti] >= 0) {
      reporter_->Report("%s (node %zu): output tensor %d '%s' is already written by node %d", name, n, t,
                        tds[ti].name.c_str(), (*producer)[ti]);
      return false;
    }
    (*producer)[ti] = static_cast<int>(n);
  }
  return true;
}

bool Graph::CheckOutputsWritten(const std::vector<bool>& is_input, const std::vector<int>& producer) {
  const auto& tds = model_->tensors();
  for (int t : outputs_) {
    const size_t ti = static_cast<size_t>(t);
    if (producer[ti] < 0 && !is_input[ti] && tds[ti].data == nullptr && !tds[ti].is_variable) {
      reporter_->Report("%s: graph output tensor %d '%s' is not written by any node", model_->origin().c_str(), t,
                        tds[ti].name.c_str());
      return false;
    }
  }
  return true;
}

void Graph::ActivateNodes(bool fused) {
  const std::vector<NodeSpec>& specs = fused ? fused_ : plain_;
  nodes_.clear();
  nodes_.resize(specs.size());
  const size_t num_tensors = tensors_.size();
  producer_.assign(num_tensors, -1);
  last_use_.assign(num_tensors, -1);
  for (size_t n = 0; n < specs.size(); ++n) {
    Node& node = nodes_[n];
    node.index = specs[n].index;
    node.kernel = specs[n].kernel;
    node.inputs = specs[n].inputs;
    node.outputs = specs[n].outputs;
    node.options = specs[n].options;
    for (int t : node.inputs)
      if (t >= 0) last_use_[static_cast<size_t>(t)] = static_cast<int>(n);
    for (int t : node.outputs) producer_[static_cast<size_t>(t)] = static_cast<int>(n);
  }
  // Graph inputs, outputs and variables stay valid for the whole run.
  const int end = static_cast<int>(nodes_.size());
  for (int t : inputs_) last_use_[static_cast<size_t>(t)] = end;
  for (int t : outputs_) last_use_[static_cast<size_t>(t)] = end;
  for (size_t i = 0; i < num_tensors; ++i)
    if (tensors_[i].is_variable) last_use_[i] = end;
  nodes_active_ = true;
  nodes_fused_ = fused;
}

TfLiteStatus Graph::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= num_model_tensors_) {
    reporter_->Report("ResizeInputTensor: tensor index %d out of range (%zu tensors)", tensor_index,
                      num_model_tensors_);
    return kTfLiteError;
  }
  TfLiteTensor& t = tensors_[static_cast<size_t>(tensor_index)];
  if (t.allocation_type == kTfLiteMmapRo) {
    reporter_->Report("ResizeInputTensor: tensor %d '%s' is constant", tensor_index, t.name);
    return kTfLiteError;
  }
  if (dims.size() > static_cast<size_t>(kMaxRank)) {
    reporter_->Report("ResizeInputTensor: rank %zu above %d", dims.size(), kMaxRank);
    return kTfLiteError;
  }
  size_t bytes = TfLiteTypeGetSize(t.type);
  for (int d : dims) {
    if (d < 0) {
      reporter_->Report("ResizeInputTensor: negative extent %d for tensor %d", d, tensor_index);
      return kTfLiteError;
    }
    if (d != 0 && bytes > kMaxTensorBytes / static_cast<size_t>(d)) {
      reporter_->Report("ResizeInputTensor: tensor %d would be too large", tensor_index);
      return kTfLiteError;
    }
    bytes *= static_cast<size_t>(d);
  }
  if (t.dims != nullptr && t.dims->size == static_cast<int>(dims.size()) &&
      std::equal(dims.begin(), dims.end(), t.dims->data))
    return kTfLiteOk;
  if (!SetDims(t, dims)) return kTfLiteError;
  t.bytes = bytes;
  allocated_ = false;
  return kTfLiteOk;
}

TfLiteStatus Graph::AllocateTensors() {
  allocated_ = false;
  use_reference_ = use_reference_pending_;
  for (Node& n : nodes_) n.state.reset();
  const bool fused = !fused_.empty() && !use_reference_;
  if (!nodes_active_ || fused != nodes_fused_) ActivateNodes(fused);
  for (TfLiteTensor& t : tensors_)
    if (t.allocation_type == kTfLiteArenaRw) t.data.raw = nullptr;

  for (Node& node : nodes_) {
    KernelContext ctx(tensors_, node, reporter_, !use_reference_);
    if (node.kernel->prepare(ctx) != kTfLiteOk) return kTfLiteError;
  }
  // Byte sizes follow the final shapes.
  for (size_t i = 0; i < tensors_.size(); ++i) {
    TfLiteTensor& t = tensors_[i];
    if (t.allocation_type != kTfLiteArenaRw) continue;
    // Bytes, bounded: a shape that a model's constants blow up must fail
    // here rather than reserve an absurd arena.
    size_t bytes = TfLiteTypeGetSize(t.type);
    for (int k = 0; k < NumDims(&t); ++k) {
      const int d = t.dims->data[k];
      if (d < 0 || (d != 0 && bytes > kMaxTensorBytes / static_cast<size_t>(d))) {
        reporter_->Report("AllocateTensors: tensor %zu '%s' has an invalid or too large shape (limit %zu bytes)", i,
                          t.name, kMaxTensorBytes);
        return kTfLiteError;
      }
      bytes *= static_cast<size_t>(d);
    }
    t.bytes = bytes;
  }
  if (!PlanArena()) return kTfLiteError;
  for (Node& node : nodes_) {
    if (node.kernel->bind == nullptr) continue;
    KernelContext ctx(tensors_, node, reporter_, !use_reference_);
    if (node.kernel->bind(ctx) != kTfLiteOk) return kTfLiteError;
  }
  allocated_ = true;
  return kTfLiteOk;
}

TfLiteStatus Graph::Invoke() {
  if (!allocated_) {
    reporter_->Report(
        "Invoke: tensors are not allocated (call AllocateTensors first, and again after "
        "ResizeInputTensor)");
    return kTfLiteError;
  }
  for (Node& node : nodes_) {
    KernelContext ctx(tensors_, node, reporter_, !use_reference_);
    if (node.kernel->eval(ctx) != kTfLiteOk) return kTfLiteError;
  }
  return kTfLiteOk;
}

}  // namespace rt
}  // namespace tflite
