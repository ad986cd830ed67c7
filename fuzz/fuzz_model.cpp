// Model loader fuzz target: a mutated .tflite file through verification,
// interpreter building, AllocateTensors and one Invoke, on the fast paths or
// the reference kernels (chosen by the file's first byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

// Swallows the runtime's diagnostics: the fuzzer looks for crashes, not
// messages.
struct QuietReporter : tflite::ErrorReporter {
  int Report(const char*, va_list) override { return 0; }
};

// Graphs whose tensors need more than this are loaded and allocated but not
// run: a mutated shape can ask for a large, valid amount of work that says
// nothing about robustness and only slows the search.
constexpr size_t kMaxRunBytes = size_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietReporter reporter;
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(data), size, &reporter);
  if (model == nullptr) return 0;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk || interpreter == nullptr) return 0;
  if (size > 0 && (data[0] & 1) != 0) interpreter->UseReferenceKernels(true);
  if (interpreter->AllocateTensors() != kTfLiteOk) return 0;

  size_t total = 0;
  for (size_t i = 0; i < interpreter->tensors_size(); ++i) {
    const TfLiteTensor* t = interpreter->tensor(static_cast<int>(i));
    if (t != nullptr) total += t->bytes;
  }
  if (total > kMaxRunBytes) return 0;

  // Inputs get a fixed byte pattern (finite floats, varied integers).
  for (int index : interpreter->inputs()) {
    TfLiteTensor* t = interpreter->tensor(index);
    if (t == nullptr || t->data.raw == nullptr) continue;
    if (t->type == kTfLiteFloat32) {
      float* f = reinterpret_cast<float*>(t->data.raw);
      for (size_t k = 0; k < t->bytes / sizeof(float); ++k) f[k] = static_cast<float>(k % 17) * 0.125f - 1.0f;
    } else {
      for (size_t k = 0; k < t->bytes; ++k) t->data.raw[k] = static_cast<char>(k * 31u);
    }
  }
  interpreter->Invoke();

  // Every output byte is read, so an output pointing outside its buffer shows.
  volatile unsigned sink = 0;
  for (int index : interpreter->outputs()) {
    const TfLiteTensor* t = interpreter->tensor(index);
    if (t == nullptr || t->data.raw == nullptr) continue;
    for (size_t k = 0; k < t->bytes; ++k) sink = sink + static_cast<unsigned char>(t->data.raw[k]);
  }
  return 0;
}
