// The decoded, verified contents of a .tflite model: the first subgraph's
// tensors and operators with their options, free of flat-buffer types.
// Built once by ModelData::Parse; immutable afterwards.
#ifndef ZVE_RUNTIME_MODEL_DATA_H_
#define ZVE_RUNTIME_MODEL_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {
namespace rt {

struct TensorData {
  std::string name;
  TfLiteType type = kTfLiteFloat32;
  std::vector<int> shape;
  // Constant contents (16-byte aligned, `bytes` long), or null for a tensor
  // computed at run time.
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  int buffer = 0;  // index into the model's buffers
  bool is_variable = false;
  bool quantized = false;  // carries scale / zero-point parameters
};

struct OperatorData {
  int builtin_code = 0;  // max(deprecated_builtin_code, builtin_code)
  int version = 1;
  std::string custom_code;  // for CUSTOM (code 32) operators
  std::vector<int> inputs;  // tensor indices, -1 for an omitted optional input
  std::vector<int> outputs;
  int options_type = 0;  // BuiltinOptions union type id (0: none)
  OpOptions options;     // decoded from the options table
};

class ModelData {
 public:
  // Verifies `size` bytes of a .tflite file and decodes the first subgraph.
  // `origin` names the data in messages (a file name). Null, with one
  // message through `reporter`, on any defect.
  static std::unique_ptr<ModelData> Parse(const void* data, size_t size, const std::string& origin,
                                          ErrorReporter* reporter);
  // Reads the file once into aligned memory and parses it as above.
  static std::unique_ptr<ModelData> Load(const std::string& path, ErrorReporter* reporter);

  ~ModelData();
  ModelData(const ModelData&) = delete;
  ModelData& operator=(const ModelData&) = delete;

  const std::string& origin() const { return origin_; }
  uint32_t version() const { return version_; }
  const std::string& description() const { return description_; }
  size_t num_subgraphs() const { return num_subgraphs_; }
  const std::vector<TensorData>& tensors() const { return tensors_; }
  const std::vector<OperatorData>& operators() const { return operators_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }

 private:
  ModelData() = default;
  bool Decode(ErrorReporter* reporter);
  // Decode's steps (model_data.cc): the buffer, the tensors, the index lists
  // and the operators, each checked as it is read.
  friend class ModelDecoder;

  struct FreeAligned {
    void operator()(uint8_t* p) const;
  };
  using AlignedBytes = std::unique_ptr<uint8_t, FreeAligned>;
  static AlignedBytes AllocateAligned(size_t size);

  std::string origin_;
  AlignedBytes file_;  // the whole file, 64-byte aligned
  size_t file_size_ = 0;
  std::vector<AlignedBytes> copies_;  // constant data that was misaligned in the file

  uint32_t version_ = 0;
  std::string description_;
  size_t num_subgraphs_ = 0;
  std::vector<TensorData> tensors_;
  std::vector<OperatorData> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

// Most dimensions a tensor, or a RESHAPE's new_shape, may have.
constexpr int kMaxTensorRank = 8;

// The .tflite name of a builtin operator ("CONV_2D"), or null when unknown.
const char* BuiltinOperatorName(int builtin_code);

// The BuiltinOptions union type id that operator `builtin_code` carries (0
// for operators without options table or unknown operators).
int OptionsTypeForOperator(int builtin_code);

// .tflite TensorType code <-> TfLiteType. TensorTypeToTfLite gives
// kTfLiteNoType for codes the runtime does not handle.
TfLiteType TensorTypeToTfLite(int tensor_type);
int TfLiteToTensorType(TfLiteType type);

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_MODEL_DATA_H_
