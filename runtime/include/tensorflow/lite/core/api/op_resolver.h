#ifndef TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_
#define TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_

// The kernel record of one operator. Its layout is private to the runtime;
// programs only pass resolvers around.
struct TfLiteRegistration;

namespace tflite {

// Maps a .tflite builtin operator code (and version) to its kernel.
class OpResolver {
 public:
  virtual ~OpResolver() = default;
  // Null when the operator is not supported.
  virtual const TfLiteRegistration* FindOp(int builtin_code, int version) const = 0;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_
