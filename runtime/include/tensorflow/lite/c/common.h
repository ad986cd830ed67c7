// Core C types of the TensorFlow Lite API: status, element types, shapes and
// tensors. Layouts and numeric codes follow the .tflite format so that code
// written against TensorFlow Lite compiles unchanged against this runtime.
#ifndef TENSORFLOW_LITE_C_COMMON_H_
#define TENSORFLOW_LITE_C_COMMON_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TfLiteStatus {
  kTfLiteOk = 0,
  kTfLiteError = 1,
} TfLiteStatus;

// Element types, with the numeric codes of the .tflite TensorType enum.
typedef enum {
  kTfLiteNoType = 0,  // not a .tflite code; the runtime never stores it
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
} TfLiteType;

// Returns a short name of the type ("FLOAT32", ...) for messages.
const char* TfLiteTypeGetName(TfLiteType type);

// A length-prefixed array of ints; used for shapes and index lists.
typedef struct TfLiteIntArray {
  int size;
  int data[];
} TfLiteIntArray;

// Allocates an array of `size` ints (contents unset); free with TfLiteIntArrayFree.
TfLiteIntArray* TfLiteIntArrayCreate(int size);
TfLiteIntArray* TfLiteIntArrayCopy(const TfLiteIntArray* src);
void TfLiteIntArrayFree(TfLiteIntArray* a);
// 1 when both arrays hold the same values.
int TfLiteIntArrayEqual(const TfLiteIntArray* a, const TfLiteIntArray* b);

typedef union TfLitePtrUnion {
  int32_t* i32;
  int64_t* i64;
  float* f;
  char* raw;
  const char* raw_const;
  uint8_t* uint8;
  bool* b;
  int16_t* i16;
  int8_t* int8;
  void* data;
} TfLitePtrUnion;

typedef enum TfLiteAllocationType {
  kTfLiteMemNone = 0,
  kTfLiteMmapRo,   // constant data that lives in the model's buffer
  kTfLiteArenaRw,  // activations, placed in the interpreter's arena
  kTfLiteArenaRwPersistent,
  kTfLiteDynamic,
} TfLiteAllocationType;

typedef struct TfLiteTensor {
  TfLiteType type;
  TfLitePtrUnion data;
  TfLiteIntArray* dims;
  TfLiteAllocationType allocation_type;
  size_t bytes;
  const char* name;
  bool is_variable;
} TfLiteTensor;

// Byte size of one element of `type`, 0 for types without a fixed size.
size_t TfLiteTypeGetSize(TfLiteType type);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TENSORFLOW_LITE_C_COMMON_H_
