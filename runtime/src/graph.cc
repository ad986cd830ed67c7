// Graph building, shape inference, arena planning and execution.
#include "graph.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tflite {
namespace rt {
namespace {

constexpr size_t kArenaAlignment = 64;
constexpr int kMaxRank = 8;
constexpr size_t kMaxTensorBytes = size_t{1} << 32;
constexpr int kCustomCode = 32;

size_t AlignUp(size_t n) { return (n + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }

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

std::unique_ptr<Graph> Graph::Build(const ModelData& model, const OpResolver& resolver,
                                    ErrorReporter* reporter) {
  std::unique_ptr<Graph> g(new Graph());
  g->model_ = &model;
  g->reporter_ = reporter;
  const auto& tds = model.tensors();
  const size_t num_tensors = tds.size();

  g->tensors_.resize(num_tensors);
  for (size_t i = 0; i < num_tensors; ++i) {
    const TensorData& td = tds[i];
    TfLiteTensor& t = g->tensors_[i];
    std::memset(&t, 0, sizeof(t));
    t.type = td.type;
    t.name = td.name.c_str();
    t.is_variable = td.is_variable;
    if (!g->SetDims(t, td.shape)) {
      reporter->Report("out of memory");
      return nullptr;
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

  g->inputs_ = model.inputs();
  g->outputs_ = model.outputs();
  std::vector<bool> is_input(num_tensors, false);
  for (int i : g->inputs_) {
    if (tds[static_cast<size_t>(i)].data != nullptr) {
      reporter->Report("%s: graph input tensor %d '%s' is constant", model.origin().c_str(), i,
                       tds[static_cast<size_t>(i)].name.c_str());
      return nullptr;
    }
    is_input[static_cast<size_t>(i)] = true;
  }

  std::vector<int> producer(num_tensors, -1);
  const auto& ops = model.operators();
  g->plain_.reserve(ops.size());
  for (size_t n = 0; n < ops.size(); ++n) {
    const OperatorData& od = ops[n];
    if (od.builtin_code == kCustomCode) {
      reporter->Report("Unsupported custom operator '%s' at node %zu", od.custom_code.c_str(), n);
      return nullptr;
    }
    const TfLiteRegistration* kernel = resolver.FindOp(od.builtin_code, od.version);
    if (kernel == nullptr) {
      reporter->Report("Unsupported operator %s (builtin code %d, version %d) at node %zu", OpName(od.builtin_code),
                       od.builtin_code, od.version, n);
      return nullptr;
    }
    const char* name = kernel->name != nullptr ? kernel->name : OpName(od.builtin_code);
    if (kernel->prepare == nullptr || kernel->eval == nullptr) {
      reporter->Report("%s (node %zu): kernel lacks a prepare or eval step", name, n);
      return nullptr;
    }
    for (int t : od.inputs) {
      if (t < 0) continue;
      const size_t ti = static_cast<size_t>(t);
      const bool available = tds[ti].data != nullptr || is_input[ti] || tds[ti].is_variable || producer[ti] >= 0;
      if (!available) {
        reporter->Report("%s (node %zu): input tensor %d '%s' is not written by any earlier node", name, n, t,
                         tds[ti].name.c_str());
        return nullptr;
      }
    }
    for (int t : od.outputs) {
      const size_t ti = static_cast<size_t>(t);
      if (tds[ti].data != nullptr) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is constant", name, n, t, tds[ti].name.c_str());
        return nullptr;
      }
      if (is_input[ti]) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is a graph input", name, n, t, tds[ti].name.c_str());
        return nullptr;
      }
      if (producer[ti] >= 0) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is already written by node %d", name, n, t,
                         tds[ti].name.c_str(), producer[ti]);
        return nullptr;
      }
      producer[ti] = static_cast<int>(n);
    }
    g->plain_.push_back({static_cast<int>(n), od.builtin_code, kernel, od.inputs, od.outputs, od.options});
  }
  for (int t : g->outputs_) {
    const size_t ti = static_cast<size_t>(t);
    if (producer[ti] < 0 && !is_input[ti] && tds[ti].data == nullptr && !tds[ti].is_variable) {
      reporter->Report("%s: graph output tensor %d '%s' is not written by any node", model.origin().c_str(), t,
                       tds[ti].name.c_str());
      return nullptr;
    }
  }
  g->num_model_tensors_ = num_tensors;
  if (const TfLiteRegistration* prelu = resolver.FindOp(kOpPrelu, 1)) g->FusePrelu(prelu);
  return g;
}

// The converter spells PReLU out in element-wise operators; both spellings
// found in converter files become one PRELU node on the fast path:
//   relu(x) + alpha * -relu(-x)       (RELU, NEG, RELU, NEG, MUL, ADD)
//   relu(x) + alpha * (x - |x|)       (RELU, ABS, SUB, MUL, ADD; slope 2 alpha)
// Both equal x >= 0 ? x : slope * x exactly (scaling by 2 is exact), so the
// fused node gives the same numbers with one pass over the data instead of
// five or six. Only single-use intermediates that are not graph outputs are
// fused; the reference path keeps the operators as the model has them.
void Graph::FusePrelu(const TfLiteRegistration* prelu) {
  const size_t num_tensors = num_model_tensors_;
  const auto& tds = model_->tensors();
  std::vector<int> uses(num_tensors, 0), producer(num_tensors, -1);
  std::vector<bool> is_output(num_tensors, false);
  for (size_t k = 0; k < plain_.size(); ++k) {
    for (int t : plain_[k].inputs)
      if (t >= 0) ++uses[static_cast<size_t>(t)];
    for (int t : plain_[k].outputs) producer[static_cast<size_t>(t)] = static_cast<int>(k);
  }
  for (int t : outputs_) is_output[static_cast<size_t>(t)] = true;
  auto is_float = [&](int t) { return t >= 0 && tds[static_cast<size_t>(t)].type == kTfLiteFloat32; };
  // The node writing `t` when it is a `code` node with `arity` inputs, one
  // output, no fused activation, and `t` is read once, by the pattern only.
  auto intermediate = [&](int t, int code, size_t arity) -> const NodeSpec* {
    if (t < 0 || !is_float(t)) return nullptr;
    const size_t ti = static_cast<size_t>(t);
    if (producer[ti] < 0 || uses[ti] != 1 || is_output[ti]) return nullptr;
    const NodeSpec& s = plain_[static_cast<size_t>(producer[ti])];
    if (s.code != code || s.inputs.size() != arity || s.outputs.size() != 1) return nullptr;
    if (s.options.activation != Activation::kNone) return nullptr;
    for (int in : s.inputs)
      if (!is_float(in)) return nullptr;
    return &s;
  };

  std::vector<bool> removed(plain_.size(), false);
  std::vector<NodeSpec> replacement(plain_.size());
  std::vector<bool> replaced(plain_.size(), false);
  for (size_t i = 0; i < plain_.size(); ++i) {
    const NodeSpec& add = plain_[i];
    if (add.code != kOpAdd || add.inputs.size() != 2 || add.outputs.size() != 1 ||
        add.options.activation != Activation::kNone || !is_float(add.outputs[0]))
      continue;
    bool done = false;
    for (int order = 0; order < 2 && !done; ++order) {
      const NodeSpec* relu = intermediate(add.inputs[static_cast<size_t>(order)], kOpRelu, 1);
      const NodeSpec* mul = intermediate(add.inputs[static_cast<size_t>(1 - order)], kOpMul, 2);
      if (relu == nullptr || mul == nullptr) continue;
      const int x = relu->inputs[0];
      for (int side = 0; side < 2 && !done; ++side) {
        const int alpha = mul->inputs[static_cast<size_t>(side)];
        const int t = mul->inputs[static_cast<size_t>(1 - side)];
        const TensorData& a = tds[static_cast<size_t>(alpha)];
        const std::vector<int>& xs = tds[static_cast<size_t>(x)].shape;
        // A constant slope per channel of the last axis.
        if (a.data == nullptr || a.type != kTfLiteFloat32 || xs.empty() || a.shape.empty()) continue;
        bool per_channel = a.shape.back() == xs.back() && a.shape.size() <= xs.size();
        for (size_t d = 0; d + 1 < a.shape.size(); ++d) per_channel = per_channel && a.shape[d] == 1;
        if (!per_channel) continue;
        std::vector<const NodeSpec*> parts{relu, mul};
        float scale = 1.0f;
        if (const NodeSpec* neg_outer = intermediate(t, kOpNeg, 1)) {
          const NodeSpec* relu_neg = intermediate(neg_outer->inputs[0], kOpRelu, 1);
          const NodeSpec* neg_inner = relu_neg != nullptr ? intermediate(relu_neg->inputs[0], kOpNeg, 1) : nullptr;
          if (neg_inner == nullptr || neg_inner->inputs[0] != x) continue;
          parts.insert(parts.end(), {neg_outer, relu_neg, neg_inner});
        } else if (const NodeSpec* sub = intermediate(t, kOpSub, 2)) {
          const NodeSpec* abs = intermediate(sub->inputs[1], kOpAbs, 1);
          if (sub->inputs[0] != x || abs == nullptr || abs->inputs[0] != x) continue;
          parts.insert(parts.end(), {sub, abs});
          scale = 2.0f;
        } else {
          continue;
        }
        int slope = alpha;
        if (scale != 1.0f) {
          // A constant tensor of its own for the doubled slopes.
          const size_t n = a.bytes / sizeof(float);
          const size_t bytes = (a.bytes + 64 + 63) / 64 * 64;
          std::unique_ptr<uint8_t, FreeAligned> data(static_cast<uint8_t*>(std::aligned_alloc(64, bytes)));
          if (data == nullptr) continue;
          std::memset(data.get(), 0, bytes);
          float* f = reinterpret_cast<float*>(data.get());
          std::memcpy(f, a.data, a.bytes);
          for (size_t e = 0; e < n; ++e) f[e] *= scale;
          TfLiteTensor c;
          std::memset(&c, 0, sizeof(c));
          c.type = kTfLiteFloat32;
          c.name = a.name.c_str();
          c.allocation_type = kTfLiteMmapRo;
          c.bytes = a.bytes;
          c.data.raw = reinterpret_cast<char*>(data.get());
          if (!SetDims(c, a.shape)) continue;
          added_constants_.push_back(std::move(data));
          tensors_.push_back(c);
          slope = static_cast<int>(tensors_.size() - 1);
        }
        for (const NodeSpec* p : parts) removed[static_cast<size_t>(p - plain_.data())] = true;
        replacement[i] = {add.index, kOpPrelu, prelu, {x, slope}, add.outputs, OpOptions()};
        replaced[i] = true;
        done = true;
      }
    }
  }
  bool any = false;
  for (size_t i = 0; i < plain_.size(); ++i) any = any || replaced[i];
  if (!any) return;
  fused_.clear();
  for (size_t i = 0; i < plain_.size(); ++i) {
    if (replaced[i]) fused_.push_back(replacement[i]);
    else if (!removed[i]) fused_.push_back(plain_[i]);
  }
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

bool Graph::PlanArena() {
  // Non-constant tensors that are used get a slot; two tensors may share
  // memory when their lifetimes [first, last] do not overlap. Greedy by size:
  // each tensor goes to the lowest offset free of every placed tensor whose
  // lifetime overlaps.
  struct Item {
    size_t tensor;
    size_t bytes;
    int first;
    int last;
    size_t offset;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    if (tensors_[i].allocation_type != kTfLiteArenaRw) continue;
    // Tensors no running node touches (fused away, or unused) get no memory.
    if (producer_[i] < 0 && last_use_[i] < 0) continue;
    const int first = producer_[i] >= 0 ? producer_[i] : 0;
    int last = last_use_[i];
    if (last < 0) last = producer_[i];  // written but never read
    items.push_back({i, AlignUp(tensors_[i].bytes), first, std::max(first, last), 0});
  }
  std::vector<size_t> order(items.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].bytes > items[b].bytes; });

  std::vector<size_t> placed;
  size_t total = 0;
  std::vector<std::pair<size_t, size_t>> busy;  // [offset, end) of overlapping placed tensors
  for (size_t k : order) {
    Item& it = items[k];
    busy.clear();
    for (size_t p : placed) {
      const Item& o = items[p];
      if (o.first <= it.last && it.first <= o.last && o.bytes > 0) busy.emplace_back(o.offset, o.offset + o.bytes);
    }
    std::sort(busy.begin(), busy.end());
    size_t offset = 0;
    for (const auto& b : busy) {
      if (offset + it.bytes <= b.first) break;
      offset = std::max(offset, b.second);
    }
    it.offset = offset;
    total = std::max(total, offset + it.bytes);
    placed.push_back(k);
  }

  // Slack at the end: fast kernels may read up to 16 bytes past an input.
  const size_t needed = total + kArenaAlignment;
  if (needed > arena_capacity_) {
    arena_.reset();
    void* p = std::aligned_alloc(kArenaAlignment, needed);
    if (p == nullptr) {
      reporter_->Report("AllocateTensors: cannot allocate an arena of %zu bytes", needed);
      arena_capacity_ = 0;
      return false;
    }
    arena_.reset(static_cast<uint8_t*>(p));
    arena_capacity_ = needed;
  }
  arena_size_ = total;
  // The slack is read, never written: keep it defined.
  std::memset(arena_.get() + total, 0, needed - total);
  for (const Item& it : items) {
    TfLiteTensor& t = tensors_[it.tensor];
    t.data.raw = reinterpret_cast<char*>(arena_.get() + it.offset);
    // Variables (state kept across runs) start at zero.
    if (t.is_variable) std::memset(t.data.raw, 0, t.bytes);
  }
  return true;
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
        reporter_->Report("AllocateTensors: tensor %zu '%s' has an invalid or too large shape (limit %zu bytes)",
                          i, t.name, kMaxTensorBytes);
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
    reporter_->Report("Invoke: tensors are not allocated (call AllocateTensors first, and again after "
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
