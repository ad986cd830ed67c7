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
  switch (builtin_code) {
#define ZRT_OP(NAME, Name, CODE, OPTIONS) case kOp##Name:
#include "ops/builtin_ops.def"
#undef ZRT_OP
      return true;
    default:
      return false;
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
  const void* table = op->builtin_options();
  // The tables whose schema defaults (strides of 0) are no operator's.
  const bool needs_options = expected == fb::BuiltinOptions_Conv2DOptions ||
                             expected == fb::BuiltinOptions_DepthwiseConv2DOptions ||
                             expected == fb::BuiltinOptions_Pool2DOptions;
  if (type == 0 || table == nullptr) return needs_options ? "options table missing" : nullptr;

  switch (expected) {
    case fb::BuiltinOptions_Conv2DOptions: {
      auto* o = op->builtin_options_as_Conv2DOptions();
      if (!ValidPadding(o->padding())) return "invalid padding";
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->padding = static_cast<Padding>(o->padding());
      out->stride_w = o->stride_w();
      out->stride_h = o->stride_h();
      out->dilation_w_factor = o->dilation_w_factor();
      out->dilation_h_factor = o->dilation_h_factor();
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_DepthwiseConv2DOptions: {
      auto* o = op->builtin_options_as_DepthwiseConv2DOptions();
      if (!ValidPadding(o->padding())) return "invalid padding";
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->padding = static_cast<Padding>(o->padding());
      out->stride_w = o->stride_w();
      out->stride_h = o->stride_h();
      out->depth_multiplier = o->depth_multiplier();
      out->dilation_w_factor = o->dilation_w_factor();
      out->dilation_h_factor = o->dilation_h_factor();
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_Pool2DOptions: {
      auto* o = op->builtin_options_as_Pool2DOptions();
      if (!ValidPadding(o->padding())) return "invalid padding";
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->padding = static_cast<Padding>(o->padding());
      out->stride_w = o->stride_w();
      out->stride_h = o->stride_h();
      out->filter_width = o->filter_width();
      out->filter_height = o->filter_height();
      out->activation = static_cast<Activation>(o->fused_activation_function());
      if (out->filter_width < 1 || out->filter_height < 1) return "pool filter size below 1";
      break;
    }
    case fb::BuiltinOptions_FullyConnectedOptions: {
      auto* o = op->builtin_options_as_FullyConnectedOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      if (o->weights_format() != fb::FullyConnectedOptionsWeightsFormat_DEFAULT)
        return "shuffled weights format is not supported";
      out->activation = static_cast<Activation>(o->fused_activation_function());
      out->keep_num_dims = o->keep_num_dims();
      break;
    }
    case fb::BuiltinOptions_SoftmaxOptions:
      out->beta = op->builtin_options_as_SoftmaxOptions()->beta();
      break;
    case fb::BuiltinOptions_ConcatenationOptions: {
      auto* o = op->builtin_options_as_ConcatenationOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->axis = o->axis();
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_AddOptions: {
      auto* o = op->builtin_options_as_AddOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_SubOptions: {
      auto* o = op->builtin_options_as_SubOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_MulOptions: {
      auto* o = op->builtin_options_as_MulOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_DivOptions: {
      auto* o = op->builtin_options_as_DivOptions();
      if (!ValidActivation(o->fused_activation_function())) return "invalid fused activation";
      out->activation = static_cast<Activation>(o->fused_activation_function());
      break;
    }
    case fb::BuiltinOptions_ReshapeOptions: {
      auto* o = op->builtin_options_as_ReshapeOptions();
      if (o->new_shape() != nullptr) {
        if (o->new_shape()->size() > static_cast<unsigned>(kMaxTensorRank)) return "new_shape has too many dimensions";
        out->has_new_shape = true;
        out->new_shape.assign(o->new_shape()->begin(), o->new_shape()->end());
      }
      break;
    }
    case fb::BuiltinOptions_ReducerOptions:
      out->keep_dims = op->builtin_options_as_ReducerOptions()->keep_dims();
      break;
    case fb::BuiltinOptions_CastOptions: {
      auto* o = op->builtin_options_as_CastOptions();
      out->in_data_type = TensorTypeToTfLite(o->in_data_type());
      out->out_data_type = TensorTypeToTfLite(o->out_data_type());
      if (out->in_data_type == kTfLiteNoType || out->out_data_type == kTfLiteNoType)
        return "unsupported cast type";
      break;
    }
    default:
      break;  // empty options tables
  }
  if (expected == fb::BuiltinOptions_Conv2DOptions || expected == fb::BuiltinOptions_DepthwiseConv2DOptions ||
      expected == fb::BuiltinOptions_Pool2DOptions) {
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
    default:
      return 0;
  }
}

}  // namespace rt
}  // namespace tflite
