#include "zve/model_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "model_data.h"
#include "tflite_subset_generated.h"

namespace zve {
namespace {

namespace fb = tflite::fb;
using tflite::rt::OpOptions;
using Builder = flatbuffers::FlatBufferBuilder;

constexpr int kCustomCode = 32;
constexpr size_t kDataAlignment = 16;

fb::Padding ToPadding(tflite::rt::Padding p) { return static_cast<fb::Padding>(static_cast<int>(p)); }
fb::ActivationFunctionType ToActivation(tflite::rt::Activation a) {
  return static_cast<fb::ActivationFunctionType>(static_cast<int>(a));
}
fb::TensorType ToTensorType(TfLiteType t) { return static_cast<fb::TensorType>(tflite::rt::TfLiteToTensorType(t)); }

// The options table that operator `code` takes, filled from `o`.
std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>> WriteOptions(Builder& b, int code, const OpOptions& o) {
  const auto type = static_cast<fb::BuiltinOptions>(tflite::rt::OptionsTypeForOperator(code));
  flatbuffers::Offset<void> table;
  switch (type) {
    case fb::BuiltinOptions_Conv2DOptions:
      table = fb::CreateConv2DOptions(b, ToPadding(o.padding), o.stride_w, o.stride_h, ToActivation(o.activation),
                                      o.dilation_w_factor, o.dilation_h_factor)
                  .Union();
      break;
    case fb::BuiltinOptions_DepthwiseConv2DOptions:
      table = fb::CreateDepthwiseConv2DOptions(b, ToPadding(o.padding), o.stride_w, o.stride_h, o.depth_multiplier,
                                               ToActivation(o.activation), o.dilation_w_factor, o.dilation_h_factor)
                  .Union();
      break;
    case fb::BuiltinOptions_Pool2DOptions:
      table = fb::CreatePool2DOptions(b, ToPadding(o.padding), o.stride_w, o.stride_h, o.filter_width, o.filter_height,
                                      ToActivation(o.activation))
                  .Union();
      break;
    case fb::BuiltinOptions_FullyConnectedOptions:
      table = fb::CreateFullyConnectedOptions(b, ToActivation(o.activation),
                                              fb::FullyConnectedOptionsWeightsFormat_DEFAULT, o.keep_num_dims)
                  .Union();
      break;
    case fb::BuiltinOptions_SoftmaxOptions: table = fb::CreateSoftmaxOptions(b, o.beta).Union(); break;
    case fb::BuiltinOptions_ConcatenationOptions:
      table = fb::CreateConcatenationOptions(b, o.axis, ToActivation(o.activation)).Union();
      break;
    case fb::BuiltinOptions_AddOptions: table = fb::CreateAddOptions(b, ToActivation(o.activation)).Union(); break;
    case fb::BuiltinOptions_SubOptions: table = fb::CreateSubOptions(b, ToActivation(o.activation)).Union(); break;
    case fb::BuiltinOptions_MulOptions: table = fb::CreateMulOptions(b, ToActivation(o.activation)).Union(); break;
    case fb::BuiltinOptions_DivOptions: table = fb::CreateDivOptions(b, ToActivation(o.activation)).Union(); break;
    case fb::BuiltinOptions_ReshapeOptions:
      table = fb::CreateReshapeOptions(b, o.has_new_shape ? b.CreateVector(o.new_shape) : 0).Union();
      break;
    case fb::BuiltinOptions_ReducerOptions: table = fb::CreateReducerOptions(b, o.keep_dims).Union(); break;
    case fb::BuiltinOptions_CastOptions:
      table = fb::CreateCastOptions(b, ToTensorType(o.in_data_type), ToTensorType(o.out_data_type)).Union();
      break;
    case fb::BuiltinOptions_PadOptions: table = fb::CreatePadOptions(b).Union(); break;
    case fb::BuiltinOptions_TransposeOptions: table = fb::CreateTransposeOptions(b).Union(); break;
    case fb::BuiltinOptions_ExpOptions: table = fb::CreateExpOptions(b).Union(); break;
    case fb::BuiltinOptions_MaximumMinimumOptions: table = fb::CreateMaximumMinimumOptions(b).Union(); break;
    case fb::BuiltinOptions_NegOptions: table = fb::CreateNegOptions(b).Union(); break;
    case fb::BuiltinOptions_AbsOptions: table = fb::CreateAbsOptions(b).Union(); break;
    default: return {fb::BuiltinOptions_NONE, 0};
  }
  return {type, table};
}

}  // namespace

ModelWriter ModelWriter::FromModel(const tflite::rt::ModelData& model) {
  ModelWriter w;
  w.description_ = model.description();
  for (const auto& t : model.tensors()) w.AddTensor(t.name, t.type, t.shape, t.data, t.bytes);
  for (const auto& op : model.operators()) {
    if (op.builtin_code == kCustomCode) {
      w.AddCustomOperator(op.custom_code, op.inputs, op.outputs);
      w.operators_.back().version = op.version;
    } else {
      w.AddOperator(op.builtin_code, op.inputs, op.outputs, op.options, op.version);
    }
  }
  w.inputs_ = model.inputs();
  w.outputs_ = model.outputs();
  return w;
}

int ModelWriter::AddTensor(const std::string& name, TfLiteType type, const std::vector<int>& shape,
                           const void* constant_data, size_t bytes) {
  Tensor t{name, type, shape, constant_data != nullptr, {}};
  if (constant_data != nullptr) {
    const auto* p = static_cast<const uint8_t*>(constant_data);
    t.data.assign(p, p + bytes);
  }
  tensors_.push_back(std::move(t));
  return static_cast<int>(tensors_.size() - 1);
}

void ModelWriter::AddOperator(int builtin_code, const std::vector<int>& inputs, const std::vector<int>& outputs,
                              const OpOptions& options, int version) {
  operators_.push_back({builtin_code, builtin_code, version, std::string(), inputs, outputs, options});
}

void ModelWriter::AddOperatorWithOptionsOf(int builtin_code, int options_code, const std::vector<int>& inputs,
                                           const std::vector<int>& outputs, const OpOptions& options) {
  operators_.push_back({builtin_code, options_code, 1, std::string(), inputs, outputs, options});
}

void ModelWriter::AddCustomOperator(const std::string& custom_code, const std::vector<int>& inputs,
                                    const std::vector<int>& outputs) {
  operators_.push_back({kCustomCode, -1, 1, custom_code, inputs, outputs, OpOptions()});
}

std::vector<uint8_t> ModelWriter::Finish() const {
  size_t constant_bytes = 0;
  for (const Tensor& t : tensors_) constant_bytes += t.data.size() + kDataAlignment;
  Builder b(1024 + constant_bytes + 128 * (tensors_.size() + operators_.size()));

  // Buffer 0 is the empty buffer that every computed tensor refers to.
  std::vector<flatbuffers::Offset<fb::Buffer>> buffers;
  buffers.push_back(fb::CreateBuffer(b));
  std::vector<uint32_t> tensor_buffer(tensors_.size(), 0);
  for (size_t i = 0; i < tensors_.size(); ++i) {
    if (!tensors_[i].constant) continue;
    b.ForceVectorAlignment(tensors_[i].data.size(), sizeof(uint8_t), kDataAlignment);
    auto data = b.CreateVector(tensors_[i].data);
    tensor_buffer[i] = static_cast<uint32_t>(buffers.size());
    buffers.push_back(fb::CreateBuffer(b, data));
  }

  std::vector<flatbuffers::Offset<fb::Tensor>> tensors;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    auto shape = b.CreateVector(t.shape);
    auto name = b.CreateString(t.name);
    fb::TensorBuilder tb(b);
    tb.add_shape(shape);
    tb.add_type(ToTensorType(t.type));
    tb.add_buffer(tensor_buffer[i]);
    tb.add_name(name);
    tensors.push_back(tb.Finish());
  }

  // One operator code per distinct (code, version, custom name).
  std::map<std::tuple<int, int, std::string>, uint32_t> code_index;
  std::vector<flatbuffers::Offset<fb::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<fb::Operator>> ops;
  for (const Operator& op : operators_) {
    const auto key = std::make_tuple(op.builtin_code, op.version, op.custom_code);
    auto it = code_index.find(key);
    if (it == code_index.end()) {
      auto custom = op.custom_code.empty() ? 0 : b.CreateString(op.custom_code);
      // Codes above 127 do not fit the old byte field, which then holds
      // PLACEHOLDER_FOR_GREATER_OP_CODES (127).
      const int8_t deprecated = static_cast<int8_t>(op.builtin_code < 127 ? op.builtin_code : 127);
      codes.push_back(fb::CreateOperatorCode(b, deprecated, custom, op.version, op.builtin_code));
      it = code_index.emplace(key, static_cast<uint32_t>(codes.size() - 1)).first;
    }
    auto inputs = b.CreateVector(op.inputs);
    auto outputs = b.CreateVector(op.outputs);
    std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>> options{fb::BuiltinOptions_NONE, 0};
    if (op.options_code >= 0) options = WriteOptions(b, op.options_code, op.options);
    fb::OperatorBuilder ob(b);
    ob.add_opcode_index(it->second);
    ob.add_inputs(inputs);
    ob.add_outputs(outputs);
    if (options.first != fb::BuiltinOptions_NONE) {
      ob.add_builtin_options_type(options.first);
      ob.add_builtin_options(options.second);
    }
    ops.push_back(ob.Finish());
  }

  auto graph = fb::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(inputs_), b.CreateVector(outputs_),
                                  b.CreateVector(ops), b.CreateString("main"));
  std::vector<flatbuffers::Offset<fb::SubGraph>> graphs{graph};
  auto model = fb::CreateModel(b, /*version=*/3, b.CreateVector(codes), b.CreateVector(graphs),
                               b.CreateString(description_), b.CreateVector(buffers));
  fb::FinishModelBuffer(b, model);
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bool ModelWriter::WriteFile(const std::string& path, std::string* error) const {
  const std::vector<uint8_t> bytes = Finish();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error != nullptr) *error = path + ": cannot create file: " + std::strerror(errno);
    return false;
  }
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool closed = std::fclose(f) == 0;
  if (written != bytes.size() || !closed) {
    if (error != nullptr) *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace zve
