#include "graph_rebuild.h"

#include <cstring>
#include <sstream>

namespace zve {
namespace tools {

using tflite::rt::OperatorData;
using tflite::rt::OpOptions;
using tflite::rt::Padding;
using tflite::rt::TensorData;
namespace op = tflite::rt;

size_t ElementCount(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d < 0 ? 0 : d);
  return n;
}

std::string ShapeText(const std::vector<int>& shape) {
  std::ostringstream s;
  s << '[';
  for (size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
  s << ']';
  return s.str();
}

namespace {

int WindowOutput(int in, int window, int stride, int dilation, Padding padding) {
  if (stride <= 0) throw RebuildError("stride must be positive");
  const int effective = (window - 1) * dilation + 1;
  if (padding == Padding::kSame) return (in + stride - 1) / stride;
  if (in < effective) throw RebuildError("window larger than its input");
  return (in - effective) / stride + 1;
}

std::vector<int> Broadcast(const std::vector<int>& a, const std::vector<int>& b) {
  const size_t rank = a.size() > b.size() ? a.size() : b.size();
  std::vector<int> out(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const int da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1)
      throw RebuildError("shapes " + ShapeText(a) + " and " + ShapeText(b) + " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

}  // namespace

GraphRebuilder::GraphRebuilder(const tflite::rt::ModelData& source, ModelWriter& out, bool fuse_prelu)
    : source_(source), out_(out), fuse_prelu_(fuse_prelu) {
  producer_.assign(source.tensors().size(), -1);
  mapped_.assign(source.tensors().size(), -1);
  const auto& ops = source.operators();
  for (size_t k = 0; k < ops.size(); ++k)
    for (int t : ops[k].outputs)
      if (t >= 0 && static_cast<size_t>(t) < producer_.size()) producer_[static_cast<size_t>(t)] = static_cast<int>(k);
}

const TensorData& GraphRebuilder::src(int t) const {
  if (t < 0 || static_cast<size_t>(t) >= source_.tensors().size())
    throw RebuildError("tensor index " + std::to_string(t) + " out of range");
  return source_.tensors()[static_cast<size_t>(t)];
}

bool GraphRebuilder::IsConstant(int t) const { return src(t).data != nullptr; }

int GraphRebuilder::Producer(int t) const {
  src(t);
  return producer_[static_cast<size_t>(t)];
}

int GraphRebuilder::NewTensor(const std::string& name, TfLiteType type, const std::vector<int>& shape) {
  const int t = out_.AddTensor(name, type, shape);
  if (static_cast<size_t>(t) != shapes_.size()) throw RebuildError("the writer already held tensors");
  shapes_.push_back(shape);
  return t;
}

int GraphRebuilder::NewConstant(const std::string& name, TfLiteType type, const std::vector<int>& shape,
                                const void* data, size_t bytes) {
  const int t = out_.AddTensor(name, type, shape, data, bytes);
  if (static_cast<size_t>(t) != shapes_.size()) throw RebuildError("the writer already held tensors");
  shapes_.push_back(shape);
  return t;
}

int GraphRebuilder::NewInt32Constant(const std::string& name, const std::vector<int>& values) {
  std::vector<int32_t> v(values.begin(), values.end());
  return NewConstant(name, kTfLiteInt32, {static_cast<int>(v.size())}, v.data(), v.size() * sizeof(int32_t));
}

int GraphRebuilder::NewFloatConstant(const std::string& name, const std::vector<int>& shape,
                                     const std::vector<float>& values) {
  if (ElementCount(shape) != values.size()) throw RebuildError("constant " + name + ": size mismatch");
  return NewConstant(name, kTfLiteFloat32, shape, values.data(), values.size() * sizeof(float));
}

void GraphRebuilder::AddOperator(int code, const std::vector<int>& inputs, const std::vector<int>& outputs,
                                 const OpOptions& options) {
  out_.AddOperator(code, inputs, outputs, options);
}

void GraphRebuilder::Bind(int source_tensor, int tensor) {
  src(source_tensor);
  mapped_[static_cast<size_t>(source_tensor)] = tensor;
}

int GraphRebuilder::SoftmaxInput(int probabilities) const {
  // DIV(EXP(SUB(x, REDUCE_MAX(x))), SUM(EXP(...)))
  const auto& ops = source_.operators();
  auto producer_op = [&](int t, int code) -> const OperatorData& {
    const int k = Producer(t);
    if (k < 0 || ops[static_cast<size_t>(k)].builtin_code != code)
      throw RebuildError("tensor " + src(t).name + " is not the spelled-out softmax expected");
    return ops[static_cast<size_t>(k)];
  };
  const OperatorData& div = producer_op(probabilities, op::kOpDiv);
  const OperatorData& exp = producer_op(div.inputs.at(0), op::kOpExp);
  const OperatorData& sub = producer_op(exp.inputs.at(0), op::kOpSub);
  const OperatorData& max = producer_op(sub.inputs.at(1), op::kOpReduceMax);
  if (max.inputs.at(0) != sub.inputs.at(0))
    throw RebuildError("softmax of " + src(probabilities).name + " subtracts another tensor's maximum");
  return sub.inputs.at(0);
}

bool GraphRebuilder::MatchPrelu(const OperatorData& add, int* x, std::vector<float>* alpha) const {
  if (add.builtin_code != op::kOpAdd || add.inputs.size() != 2 || add.options.activation != op::Activation::kNone)
    return false;
  const auto& ops = source_.operators();
  auto producer_of = [&](int t, int code) -> const OperatorData* {
    if (t < 0) return nullptr;
    const int k = Producer(t);
    if (k < 0 || ops[static_cast<size_t>(k)].builtin_code != code) return nullptr;
    return &ops[static_cast<size_t>(k)];
  };
  for (int side = 0; side < 2; ++side) {
    const OperatorData* relu = producer_of(add.inputs[static_cast<size_t>(side)], op::kOpRelu);
    const OperatorData* mul = producer_of(add.inputs[static_cast<size_t>(1 - side)], op::kOpMul);
    if (relu == nullptr || mul == nullptr || mul->options.activation != op::Activation::kNone) continue;
    const int in = relu->inputs.at(0);
    for (int m = 0; m < 2; ++m) {
      const int c = mul->inputs.at(static_cast<size_t>(m));
      const int other = mul->inputs.at(static_cast<size_t>(1 - m));
      if (c < 0 || other < 0 || !IsConstant(c) || src(c).type != kTfLiteFloat32) continue;
      const TensorData& ct = src(c);
      float scale = 0.0f;
      // alpha * NEG(RELU(NEG(x)))
      if (const OperatorData* neg1 = producer_of(other, op::kOpNeg)) {
        const OperatorData* relu2 = producer_of(neg1->inputs.at(0), op::kOpRelu);
        const OperatorData* neg0 = relu2 ? producer_of(relu2->inputs.at(0), op::kOpNeg) : nullptr;
        if (neg0 != nullptr && neg0->inputs.at(0) == in) scale = 1.0f;
      }
      // m * (x - ABS(x))
      if (const OperatorData* sub = producer_of(other, op::kOpSub)) {
        const OperatorData* abs = producer_of(sub->inputs.at(1), op::kOpAbs);
        if (sub->options.activation == op::Activation::kNone && sub->inputs.at(0) == in && abs != nullptr &&
            abs->inputs.at(0) == in)
          scale = 2.0f;
      }
      if (scale == 0.0f) continue;
      const size_t n = ct.bytes / sizeof(float);
      alpha->resize(n);
      std::memcpy(alpha->data(), ct.data, n * sizeof(float));
      for (float& a : *alpha) a *= scale;
      *x = in;
      return true;
    }
  }
  return false;
}

std::vector<int> GraphRebuilder::InferShape(const OperatorData& o, const std::vector<int>& inputs, OpOptions* options) {
  auto in_shape = [&](size_t i) -> const std::vector<int>& {
    if (i >= inputs.size() || inputs[i] < 0) throw RebuildError("operator input missing");
    return shape(inputs[i]);
  };
  switch (o.builtin_code) {
    case op::kOpConv2D:
    case op::kOpDepthwiseConv2D: {
      const auto& in = in_shape(0);
      const auto& filter = in_shape(1);
      if (in.size() != 4 || filter.size() != 4) throw RebuildError("convolution needs 4-d input and filter");
      const int oh = WindowOutput(in[1], filter[1], options->stride_h, options->dilation_h_factor, options->padding);
      const int ow = WindowOutput(in[2], filter[2], options->stride_w, options->dilation_w_factor, options->padding);
      const int channels = o.builtin_code == op::kOpConv2D ? filter[0] : filter[3];
      return {in[0], oh, ow, channels};
    }
    case op::kOpMaxPool2D:
    case op::kOpAveragePool2D: {
      const auto& in = in_shape(0);
      if (in.size() != 4) throw RebuildError("pooling needs a 4-d input");
      return {in[0], WindowOutput(in[1], options->filter_height, options->stride_h, 1, options->padding),
              WindowOutput(in[2], options->filter_width, options->stride_w, 1, options->padding), in[3]};
    }
    case op::kOpFullyConnected: {
      const auto& in = in_shape(0);
      const auto& w = in_shape(1);
      if (w.size() != 2 || w[1] <= 0 || options->keep_num_dims)
        throw RebuildError("fully connected layer of an unexpected form");
      const size_t n = ElementCount(in);
      if (n % static_cast<size_t>(w[1]) != 0) throw RebuildError("fully connected input does not fit its weights");
      return {static_cast<int>(n / static_cast<size_t>(w[1])), w[0]};
    }
    case op::kOpAdd:
    case op::kOpSub:
    case op::kOpMul:
    case op::kOpDiv:
    case op::kOpMaximum:
    case op::kOpMinimum: return Broadcast(in_shape(0), in_shape(1));
    case op::kOpRelu:
    case op::kOpRelu6:
    case op::kOpNeg:
    case op::kOpAbs:
    case op::kOpExp:
    case op::kOpLogistic:
    case op::kOpTanh:
    case op::kOpPrelu: return in_shape(0);
    default: {
      const char* name = tflite::rt::BuiltinOperatorName(o.builtin_code);
      throw RebuildError(std::string("cannot rebuild operator ") + (name ? name : std::to_string(o.builtin_code)));
    }
  }
}

int GraphRebuilder::Emit(int t) {
  const TensorData& st = src(t);
  if (mapped_[static_cast<size_t>(t)] >= 0) return mapped_[static_cast<size_t>(t)];
  if (IsConstant(t)) {
    const int c = NewConstant(st.name, st.type, st.shape, st.data, st.bytes);
    mapped_[static_cast<size_t>(t)] = c;
    return c;
  }
  const int k = Producer(t);
  if (k < 0) throw RebuildError("tensor " + st.name + " is an unbound graph input");
  const OperatorData& o = source_.operators()[static_cast<size_t>(k)];
  if (o.outputs.size() != 1) throw RebuildError("operators with several outputs are not rebuilt");

  int x = -1;
  std::vector<float> alpha;
  if (fuse_prelu_ && MatchPrelu(o, &x, &alpha)) {
    const int xi = Emit(x);
    const int a = NewFloatConstant(st.name + "/alpha", {static_cast<int>(alpha.size())}, alpha);
    const int y = NewTensor(st.name, kTfLiteFloat32, shape(xi));
    AddOperator(op::kOpPrelu, {xi, a}, {y});
    ++fused_prelu_;
    mapped_[static_cast<size_t>(t)] = y;
    return y;
  }

  OpOptions options = o.options;
  std::vector<int> inputs;
  std::vector<int> out_shape;
  if (o.builtin_code == op::kOpReshape) {
    // Keep the target shape but follow a changed batch (leading) extent.
    const int in = Emit(o.inputs.at(0));
    std::vector<int> target = st.shape;
    const std::vector<int>& old_in = src(o.inputs.at(0)).shape;
    if (!target.empty() && !old_in.empty() && target[0] == old_in[0]) target[0] = shape(in)[0];
    if (ElementCount(target) != ElementCount(shape(in)))
      throw RebuildError("cannot reshape " + ShapeText(shape(in)) + " to " + ShapeText(target));
    inputs.push_back(in);
    if (o.inputs.size() > 1 && o.inputs[1] >= 0) inputs.push_back(NewInt32Constant(src(o.inputs[1]).name, target));
    if (options.has_new_shape) options.new_shape = target;
    out_shape = target;
  } else {
    for (int i : o.inputs) inputs.push_back(i < 0 ? -1 : Emit(i));
    out_shape = InferShape(o, inputs, &options);
  }
  const int y = NewTensor(st.name, st.type, out_shape);
  out_.AddOperator(o.builtin_code, inputs, {y}, options, o.version);
  mapped_[static_cast<size_t>(t)] = y;
  return y;
}

}  // namespace tools
}  // namespace zve
