// TfLiteType helpers, TfLiteIntArray and the error reporters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/stderr_reporter.h"

extern "C" {

const char* TfLiteTypeGetName(TfLiteType type) {
  switch (type) {
    case kTfLiteNoType: return "NOTYPE";
    case kTfLiteFloat32: return "FLOAT32";
    case kTfLiteInt32: return "INT32";
    case kTfLiteUInt8: return "UINT8";
    case kTfLiteInt64: return "INT64";
    case kTfLiteString: return "STRING";
    case kTfLiteBool: return "BOOL";
    case kTfLiteInt16: return "INT16";
    case kTfLiteComplex64: return "COMPLEX64";
    case kTfLiteInt8: return "INT8";
    case kTfLiteFloat16: return "FLOAT16";
  }
  return "UNKNOWN";
}

size_t TfLiteTypeGetSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32: return 4;
    case kTfLiteInt32: return 4;
    case kTfLiteUInt8: return 1;
    case kTfLiteInt64: return 8;
    case kTfLiteBool: return 1;
    case kTfLiteInt16: return 2;
    case kTfLiteComplex64: return 8;
    case kTfLiteInt8: return 1;
    case kTfLiteFloat16: return 2;
    case kTfLiteNoType:
    case kTfLiteString: return 0;
  }
  return 0;
}

TfLiteIntArray* TfLiteIntArrayCreate(int size) {
  if (size < 0) return nullptr;
  void* p = std::malloc(sizeof(TfLiteIntArray) + sizeof(int) * static_cast<size_t>(size));
  if (p == nullptr) return nullptr;
  TfLiteIntArray* a = static_cast<TfLiteIntArray*>(p);
  a->size = size;
  return a;
}

TfLiteIntArray* TfLiteIntArrayCopy(const TfLiteIntArray* src) {
  if (src == nullptr) return nullptr;
  TfLiteIntArray* a = TfLiteIntArrayCreate(src->size);
  if (a != nullptr && src->size > 0) std::memcpy(a->data, src->data, sizeof(int) * static_cast<size_t>(src->size));
  return a;
}

void TfLiteIntArrayFree(TfLiteIntArray* a) { std::free(a); }

int TfLiteIntArrayEqual(const TfLiteIntArray* a, const TfLiteIntArray* b) {
  if (a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  if (a->size != b->size) return 0;
  for (int i = 0; i < a->size; ++i)
    if (a->data[i] != b->data[i]) return 0;
  return 1;
}

}  // extern "C"

namespace tflite {

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Report(format, args);
  va_end(args);
  return n;
}

int ErrorReporter::ReportError(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Report(format, args);
  va_end(args);
  return n;
}

int StderrReporter::Report(const char* format, va_list args) {
  // Format first, then write the line in one call so that messages from
  // several threads do not interleave within a line.
  char line[1024];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  if (n < 0) return n;
  std::fprintf(stderr, "%s\n", line);
  return n;
}

ErrorReporter* DefaultErrorReporter() {
  // Never destroyed, so reports from static destructors stay safe.
  static StderrReporter* reporter = new StderrReporter();
  return reporter;
}

}  // namespace tflite
