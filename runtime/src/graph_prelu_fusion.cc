// The graph's PReLU fusions: the converter's element-wise PReLU spellings
// into one PRELU node (Graph::FusePrelu), and a convolution with the PRELU
// that alone reads it into one CONV_2D+PRELU node (Graph::FuseConvPrelu).
#include <cstring>
#include <memory>
#include <vector>

#include "graph.h"
#include "kernels/optimized/conv_direct.h"
#include "kernels/window.h"

namespace tflite {
namespace rt {

// The converter spells PReLU out in element-wise operators; both spellings
// found in converter files become one PRELU node on the fast path:
//   relu(x) + alpha * -relu(-x)       (RELU, NEG, RELU, NEG, MUL, ADD)
//   relu(x) + alpha * (x - |x|)       (RELU, ABS, SUB, MUL, ADD; slope 2 alpha)
// Both equal x >= 0 ? x : slope * x exactly (scaling by 2 is exact), so the
// fused node gives the same numbers with one pass over the data instead of
// five or six. Only single-use intermediates that are not graph outputs are
// fused; the reference path keeps the operators as the model has them.
// Long on purpose: one pattern match whose matchers share the use counts and
// producers built at its top; split, they would pass them all around.
// NOLINTNEXTLINE(readability-function-size)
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

// Where the direct convolution applies the slopes as it stores (AArch64),
// CONV_2D -> PRELU becomes one node: the output is written once, not read
// back and written again. Only convolutions the direct kernel takes (others
// would pay a separate pass anyway), with constant weights, whose output is
// read by the PRELU alone and is not a graph output, and slopes that are
// constant, one per output channel. The numbers are the two nodes'.
void Graph::FuseConvPrelu(const TfLiteRegistration* conv, const TfLiteRegistration* fused) {
  if (!optimized::DirectConvFusesPrelu()) return;
  std::vector<NodeSpec> nodes = fused_.empty() ? plain_ : fused_;
  const auto& tds = model_->tensors();
  const size_t num_tensors = tensors_.size();
  std::vector<int> uses(num_tensors, 0), reader(num_tensors, -1);
  std::vector<bool> is_output(num_tensors, false);
  for (size_t k = 0; k < nodes.size(); ++k)
    for (int t : nodes[k].inputs)
      if (t >= 0) {
        ++uses[static_cast<size_t>(t)];
        reader[static_cast<size_t>(t)] = static_cast<int>(k);
      }
  for (int t : outputs_) is_output[static_cast<size_t>(t)] = true;
  // Model tensors carry their data and shape in tds; the constants added by
  // FusePrelu (doubled slopes) only in tensors_.
  auto constant_floats = [&](int t, std::vector<int>* shape) {
    if (t < 0 || static_cast<size_t>(t) >= num_tensors) return false;
    const TfLiteTensor& x = tensors_[static_cast<size_t>(t)];
    if (x.type != kTfLiteFloat32 || x.allocation_type != kTfLiteMmapRo || x.data.raw == nullptr || x.dims == nullptr)
      return false;
    shape->assign(x.dims->data, x.dims->data + x.dims->size);
    return true;
  };
  std::vector<bool> removed(nodes.size(), false);
  bool any = false;
  for (size_t k = 0; k < nodes.size(); ++k) {
    NodeSpec& c = nodes[k];
    if (c.kernel != conv || c.code != kOpConv2D || c.inputs.size() < 2 || c.inputs.size() > 3 || c.outputs.size() != 1)
      continue;
    const int out = c.outputs[0];
    const size_t oi = static_cast<size_t>(out);
    if (out < 0 || oi >= tds.size() || uses[oi] != 1 || is_output[oi] || tds[oi].type != kTfLiteFloat32) continue;
    const size_t j = static_cast<size_t>(reader[oi]);
    const NodeSpec& p = nodes[j];
    if (p.code != kOpPrelu || p.inputs.size() != 2 || p.outputs.size() != 1 || p.inputs[0] != out) continue;
    std::vector<int> filter, bias, alpha;
    if (!constant_floats(c.inputs[1], &filter) || filter.size() != 4) continue;
    const int bias_tensor = c.inputs.size() == 3 ? c.inputs[2] : -1;
    if (bias_tensor >= 0 && !constant_floats(bias_tensor, &bias)) continue;
    if (!constant_floats(p.inputs[1], &alpha) || alpha.empty() || alpha.back() != filter[0]) continue;
    bool per_channel = true;
    for (size_t d = 0; d + 1 < alpha.size(); ++d) per_channel = per_channel && alpha[d] == 1;
    if (!per_channel) continue;
    WindowShape shape;
    shape.out_c = filter[0];
    shape.kernel_h = filter[1];
    shape.kernel_w = filter[2];
    shape.in_c = filter[3];
    shape.stride_h = c.options.stride_h;
    shape.stride_w = c.options.stride_w;
    shape.dilation_h = c.options.dilation_h_factor;
    shape.dilation_w = c.options.dilation_w_factor;
    if (!optimized::DirectConvTakes(shape)) continue;
    c = {c.index, kOpConv2D, fused, {c.inputs[0], c.inputs[1], bias_tensor, p.inputs[1]}, p.outputs, c.options};
    removed[j] = true;
    any = true;
  }
  if (!any) return;
  fused_.clear();
  for (size_t k = 0; k < nodes.size(); ++k)
    if (!removed[k]) fused_.push_back(nodes[k]);
}

}  // namespace rt
}  // namespace tflite
