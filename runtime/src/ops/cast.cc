// CAST: converts every element between float32, int32, uint8, int8, int16,
// int64 and bool. Floats truncate toward zero and saturate at the target's
// range; NaN becomes 0; bool is "not zero".
#include <cstdint>

#include "kernel_api.h"
#include "kernels/op_util.h"
#include "kernels/optimized/cast.h"
#include "kernels/reference/shape_ops.h"

namespace tflite {
namespace rt {
namespace ops {
namespace {

bool Castable(TfLiteType t) {
  switch (t) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteInt16:
    case kTfLiteInt64:
    case kTfLiteBool: return true;
    default: return false;
  }
}

TfLiteStatus Prepare(KernelContext& ctx) {
  if (CheckInputsOutputs(ctx, 1, 1, 1) != kTfLiteOk) return kTfLiteError;
  const TfLiteTensor* in = ctx.input(0);
  const TfLiteTensor* out = ctx.output(0);
  if (!Castable(in->type)) return ctx.Error("input 0 has an unsupported type %s", TfLiteTypeGetName(in->type));
  if (!Castable(out->type)) return ctx.Error("output 0 has an unsupported type %s", TfLiteTypeGetName(out->type));
  const OpOptions& o = ctx.options();
  if (o.in_data_type != kTfLiteNoType && o.in_data_type != in->type)
    return ctx.Error("options name input type %s but input 0 is %s", TfLiteTypeGetName(o.in_data_type),
                     TfLiteTypeGetName(in->type));
  if (o.out_data_type != kTfLiteNoType && o.out_data_type != out->type)
    return ctx.Error("options name output type %s but output 0 is %s", TfLiteTypeGetName(o.out_data_type),
                     TfLiteTypeGetName(out->type));
  return ctx.SetOutputShape(0, Shape(in));
}

template <class To, class From>
void Convert(const TfLiteTensor* in, TfLiteTensor* out, size_t n) {
  reference::Cast(reinterpret_cast<const From*>(in->data.raw_const), reinterpret_cast<To*>(out->data.raw), n);
}

template <class From>
void ConvertFrom(const TfLiteTensor* in, TfLiteTensor* out, size_t n) {
  switch (out->type) {
    case kTfLiteFloat32: Convert<float, From>(in, out, n); break;
    case kTfLiteInt32: Convert<int32_t, From>(in, out, n); break;
    case kTfLiteUInt8: Convert<uint8_t, From>(in, out, n); break;
    case kTfLiteInt8: Convert<int8_t, From>(in, out, n); break;
    case kTfLiteInt16: Convert<int16_t, From>(in, out, n); break;
    case kTfLiteInt64: Convert<int64_t, From>(in, out, n); break;
    case kTfLiteBool: Convert<bool, From>(in, out, n); break;
    default: break;  // excluded by prepare
  }
}

TfLiteStatus Eval(KernelContext& ctx) {
  const TfLiteTensor* in = ctx.input(0);
  TfLiteTensor* out = ctx.output(0);
  const size_t n = NumElements(in);
  if (n == 0) return kTfLiteOk;
  if (in->type == kTfLiteUInt8 && out->type == kTfLiteFloat32 && ctx.fast_path_allowed() &&
      optimized::CastU8ToF32(in->data.uint8, out->data.f, n))
    return kTfLiteOk;
  switch (in->type) {
    case kTfLiteFloat32: ConvertFrom<float>(in, out, n); break;
    case kTfLiteInt32: ConvertFrom<int32_t>(in, out, n); break;
    case kTfLiteUInt8: ConvertFrom<uint8_t>(in, out, n); break;
    case kTfLiteInt8: ConvertFrom<int8_t>(in, out, n); break;
    case kTfLiteInt16: ConvertFrom<int16_t>(in, out, n); break;
    case kTfLiteInt64: ConvertFrom<int64_t>(in, out, n); break;
    case kTfLiteBool: ConvertFrom<bool>(in, out, n); break;
    default: return ctx.Error("unsupported input type");
  }
  return kTfLiteOk;
}

}  // namespace

const TfLiteRegistration* Register_CAST() {
  static const TfLiteRegistration registration = {kOpCast, "CAST", Prepare, nullptr, Eval};
  return &registration;
}

}  // namespace ops
}  // namespace rt
}  // namespace tflite
