// Operator options: the table each builtin operator carries and its
// decoding into OpOptions (see operator_options.h).
#include "operator_options.h"

#include "model_data.h"

namespace tflite {
namespace rt {
namespace {

bool ValidPadding(fb::Padding p) { return p == fb::Padding_SAME || p == fb::Padding_VALID; }
bool ValidActivation(fb::ActivationFunctionType a) {
  return a >= fb::ActivationFunctionType_NONE && a <= fb::ActivationFunctionType_SIGN_BIT;
}

// Whether builtin_code is one of ops/builtin_ops.def's.
bool Runs(int builtin_code) {
  // clang-format off
  // (it does not see the cases the macro makes, and would misplace the return)
  switch (builtin_code) {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) case kOp##Name:
#include "ops/builtin_ops.def"
#undef ZRT_OP
      return true;
    default:
      return false;
  }
  // clang-format on
}

// Each options table's fields into OpOptions, checked: null, or what is
// wrong with them.

// Padding, strides and fused activation, which convolutions and pools share.
template <typename Table>
const char* DecodeWindow(const Table& o, OpOptions* out) {
  if (!ValidPadding(o.padding())) return "invalid padding";
  if (!ValidActivation(o.fused_activation_function())) return "invalid fused activation";
  out->padding = static_cast<Padding>(o.padding());
  out->stride_w = o.stride_w();
  out->stride_h = o.stride_h();
  out->activation = static_cast<Activation>(o.fused_activation_function());
  return nullptr;
}

// The tables whose only field is a fused activation (ADD, SUB, MUL, DIV).
template <typename Table>
const char* DecodeActivation(const Table& o, OpOptions* out) {
  if (!ValidActivation(o.fused_activation_function())) return "invalid fused activation";
  out->activation = static_cast<Activation>(o.fused_activation_function());
  return nullptr;
}

const char* Decode(const fb::Conv2DOptions& o, OpOptions* out) {
  if (const char* error = DecodeWindow(o, out)) return error;
  out->dilation_w_factor = o.dilation_w_factor();
  out->dilation_h_factor = o.dilation_h_factor();
  return nullptr;
}

const char* Decode(const fb::DepthwiseConv2DOptions& o, OpOptions* out) {
  if (const char* error = DecodeWindow(o, out)) return error;
  out->depth_multiplier = o.depth_multiplier();
  out->dilation_w_factor = o.dilation_w_factor();
  out->dilation_h_factor = o.dilation_h_factor();
  return nullptr;
}

const char* Decode(const fb::Pool2DOptions& o, OpOptions* out) {
  if (const char* error = DecodeWindow(o, out)) return error;
  out->filter_width = o.filter_width();
  out->filter_height = o.filter_height();
  if (out->filter_width < 1 || out->filter_height < 1) return "pool filter size below 1";
  return nullptr;
}

const char* Decode(const fb::FullyConnectedOptions& o, OpOptions* out) {
  if (!ValidActivation(o.fused_activation_function())) return "invalid fused activation";
  if (o.weights_format() != fb::FullyConnectedOptionsWeightsFormat_DEFAULT)
    return "shuffled weights format is not supported";
  out->activation = static_cast<Activation>(o.fused_activation_function());
  out->keep_num_dims = o.keep_num_dims();
  return nullptr;
}

const char* Decode(const fb::SoftmaxOptions& o, OpOptions* out) {
  out->beta = o.beta();
  return nullptr;
}

const char* Decode(const fb::ConcatenationOptions& o, OpOptions* out) {
  if (!ValidActivation(o.fused_activation_function())) return "invalid fused activation";
  out->axis = o.axis();
  out->activation = static_cast<Activation>(o.fused_activation_function());
  return nullptr;
}

const char* Decode(const fb::ReshapeOptions& o, OpOptions* out) {
  if (o.new_shape() == nullptr) return nullptr;
  if (o.new_shape()->size() > static_cast<unsigned>(kMaxTensorRank)) return "new_shape has too many dimensions";
  out->has_new_shape = true;
  out->new_shape.assign(o.new_shape()->begin(), o.new_shape()->end());
  return nullptr;
}

const char* Decode(const fb::ReducerOptions& o, OpOptions* out) {
  out->keep_dims = o.keep_dims();
  return nullptr;
}

const char* Decode(const fb::CastOptions& o, OpOptions* out) {
  out->in_data_type = TensorTypeToTfLite(o.in_data_type());
  out->out_data_type = TensorTypeToTfLite(o.out_data_type());
  if (out->in_data_type == kTfLiteNoType || out->out_data_type == kTfLiteNoType) return "unsupported cast type";
  return nullptr;
}

// The table of `op`, of type `type` (present), into `out`.
const char* DecodeTable(int type, const fb::Operator* op, OpOptions* out) {
  switch (type) {
    case fb::BuiltinOptions_Conv2DOptions: return Decode(*op->builtin_options_as_Conv2DOptions(), out);
    case fb::BuiltinOptions_DepthwiseConv2DOptions:
      return Decode(*op->builtin_options_as_DepthwiseConv2DOptions(), out);
    case fb::BuiltinOptions_Pool2DOptions: return Decode(*op->builtin_options_as_Pool2DOptions(), out);
    case fb::BuiltinOptions_FullyConnectedOptions: return Decode(*op->builtin_options_as_FullyConnectedOptions(), out);
    case fb::BuiltinOptions_SoftmaxOptions: return Decode(*op->builtin_options_as_SoftmaxOptions(), out);
    case fb::BuiltinOptions_ConcatenationOptions: return Decode(*op->builtin_options_as_ConcatenationOptions(), out);
    case fb::BuiltinOptions_AddOptions: return DecodeActivation(*op->builtin_options_as_AddOptions(), out);
    case fb::BuiltinOptions_SubOptions: return DecodeActivation(*op->builtin_options_as_SubOptions(), out);
    case fb::BuiltinOptions_MulOptions: return DecodeActivation(*op->builtin_options_as_MulOptions(), out);
    case fb::BuiltinOptions_DivOptions: return DecodeActivation(*op->builtin_options_as_DivOptions(), out);
    case fb::BuiltinOptions_ReshapeOptions: return Decode(*op->builtin_options_as_ReshapeOptions(), out);
    case fb::BuiltinOptions_ReducerOptions: return Decode(*op->builtin_options_as_ReducerOptions(), out);
    case fb::BuiltinOptions_CastOptions: return Decode(*op->builtin_options_as_CastOptions(), out);
    default: return nullptr;  // empty options tables
  }
}

}  // namespace

const char* DecodeOptions(int code, const fb::Operator* op, OpOptions* out) {
  const int type = static_cast<int>(op->builtin_options_type());
  const int expected = OptionsTypeForOperator(code);
  // Options of operators the runtime does not run are not ours to judge;
  // the builder reports such operators by name.
  if (expected == 0 && !Runs(code)) return nullptr;
  if (type != 0 && type != expected) return "options table of the wrong type";
  // The tables whose schema defaults (strides of 0) are no operator's.
  const bool windowed = expected == fb::BuiltinOptions_Conv2DOptions ||
                        expected == fb::BuiltinOptions_DepthwiseConv2DOptions ||
                        expected == fb::BuiltinOptions_Pool2DOptions;
  if (type == 0 || op->builtin_options() == nullptr) return windowed ? "options table missing" : nullptr;
  if (const char* error = DecodeTable(expected, op, out)) return error;
  if (windowed) {
    if (out->stride_w < 1 || out->stride_h < 1) return "stride below 1";
    if (out->dilation_w_factor < 1 || out->dilation_h_factor < 1) return "dilation below 1";
  }
  return nullptr;
}

int OptionsTypeForOperator(int builtin_code) {
  switch (builtin_code) {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) \
  case kOp##Name:                         \
    return fb::BuiltinOptions_##OPTIONS;
#include "ops/builtin_ops.def"
#undef ZRT_OP
    default: return 0;
  }
}

}  // namespace rt
}  // namespace tflite
