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

  g->producer_.assign(num_tensors, -1);
  g->last_use_.assign(num_tensors, -1);
  const auto& ops = model.operators();
  g->nodes_.resize(ops.size());
  for (size_t n = 0; n < ops.size(); ++n) {
    const OperatorData& od = ops[n];
    Node& node = g->nodes_[n];
    node.index = static_cast<int>(n);
    node.inputs = od.inputs;
    node.outputs = od.outputs;
    node.options = od.options;
    if (od.builtin_code == kCustomCode) {
      reporter->Report("Unsupported custom operator '%s' at node %zu", od.custom_code.c_str(), n);
      return nullptr;
    }
    node.kernel = resolver.FindOp(od.builtin_code, od.version);
    if (node.kernel == nullptr) {
      reporter->Report("Unsupported operator %s (builtin code %d, version %d) at node %zu", OpName(od.builtin_code),
                       od.builtin_code, od.version, n);
      return nullptr;
    }
    const char* name = node.kernel->name != nullptr ? node.kernel->name : OpName(od.builtin_code);
    if (node.kernel->prepare == nullptr || node.kernel->eval == nullptr) {
      reporter->Report("%s (node %zu): kernel lacks a prepare or eval step", name, n);
      return nullptr;
    }
    for (int t : node.inputs) {
      if (t < 0) continue;
      const size_t ti = static_cast<size_t>(t);
      const bool available = tds[ti].data != nullptr || is_input[ti] || tds[ti].is_variable || g->producer_[ti] >= 0;
      if (!available) {
        reporter->Report("%s (node %zu): input tensor %d '%s' is not written by any earlier node", name, n, t,
                         tds[ti].name.c_str());
        return nullptr;
      }
      g->last_use_[ti] = static_cast<int>(n);
    }
    for (int t : node.outputs) {
      const size_t ti = static_cast<size_t>(t);
      if (tds[ti].data != nullptr) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is constant", name, n, t, tds[ti].name.c_str());
        return nullptr;
      }
      if (is_input[ti]) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is a graph input", name, n, t, tds[ti].name.c_str());
        return nullptr;
      }
      if (g->producer_[ti] >= 0) {
        reporter->Report("%s (node %zu): output tensor %d '%s' is already written by node %d", name, n, t,
                         tds[ti].name.c_str(), g->producer_[ti]);
        return nullptr;
      }
      g->producer_[ti] = static_cast<int>(n);
    }
  }
  for (int t : g->outputs_) {
    const size_t ti = static_cast<size_t>(t);
    if (g->producer_[ti] < 0 && !is_input[ti] && tds[ti].data == nullptr && !tds[ti].is_variable) {
      reporter->Report("%s: graph output tensor %d '%s' is not written by any node", model.origin().c_str(), t,
                       tds[ti].name.c_str());
      return nullptr;
    }
  }
  // Graph inputs, outputs and variables stay valid for the whole run.
  const int end = static_cast<int>(g->nodes_.size());
  for (int t : g->inputs_) g->last_use_[static_cast<size_t>(t)] = end;
  for (int t : g->outputs_) g->last_use_[static_cast<size_t>(t)] = end;
  for (size_t i = 0; i < num_tensors; ++i)
    if (tds[i].is_variable) g->last_use_[i] = end;
  return g;
}

TfLiteStatus Graph::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= tensors_.size()) {
    reporter_->Report("ResizeInputTensor: tensor index %d out of range (%zu tensors)", tensor_index, tensors_.size());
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
  const int end = static_cast<int>(nodes_.size());
  std::vector<Item> items;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    if (tensors_[i].allocation_type != kTfLiteArenaRw) continue;
    int first = producer_[i] >= 0 ? producer_[i] : 0;
    int last = last_use_[i];
    if (last < 0) last = producer_[i] >= 0 ? producer_[i] : end;  // written but never read, or unused
    if (producer_[i] < 0) first = 0;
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
