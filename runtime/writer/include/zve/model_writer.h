// Builds .tflite model files from tensors, constant data and operators.
//
// The writer records what it is given and serialises it with the runtime's
// schema; it does not check the graph (the reader does, and tests rely on
// writing deliberately broken files). Files follow the .tflite format:
// identifier "TFL3", version 3, buffer 0 empty, one buffer per constant
// tensor (16-byte aligned), one subgraph.
#ifndef ZVE_MODEL_WRITER_H_
#define ZVE_MODEL_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "tensorflow/lite/c/common.h"

namespace tflite {
namespace rt {
class ModelData;
}
}  // namespace tflite

namespace zve {

class ModelWriter {
 public:
  ModelWriter() = default;

  // A writer holding every tensor, operator and graph input/output of
  // `model`. Options of operators outside the runtime's list are dropped.
  static ModelWriter FromModel(const tflite::rt::ModelData& model);

  // Adds a tensor and returns its index. With `constant_data`, the tensor is
  // a constant holding a copy of `bytes` bytes.
  int AddTensor(const std::string& name, TfLiteType type, const std::vector<int>& shape,
                const void* constant_data = nullptr, size_t bytes = 0);
  // Adds an operator (a .tflite BuiltinOperator code, see rt::BuiltinCode)
  // with the options table its code takes, filled from `options`. Inputs may
  // hold -1 for an omitted optional input.
  void AddOperator(int builtin_code, const std::vector<int>& inputs, const std::vector<int>& outputs,
                   const tflite::rt::OpOptions& options = tflite::rt::OpOptions(), int version = 1);
  // As AddOperator, but writes the options table that operator
  // `options_code` takes (-1: none); for testing readers on bad files.
  void AddOperatorWithOptionsOf(int builtin_code, int options_code, const std::vector<int>& inputs,
                                const std::vector<int>& outputs,
                                const tflite::rt::OpOptions& options = tflite::rt::OpOptions());
  // A CUSTOM operator (code 32) named `custom_code`.
  void AddCustomOperator(const std::string& custom_code, const std::vector<int>& inputs,
                         const std::vector<int>& outputs);

  void SetInputs(const std::vector<int>& inputs) { inputs_ = inputs; }
  void SetOutputs(const std::vector<int>& outputs) { outputs_ = outputs; }
  void SetDescription(const std::string& description) { description_ = description; }

  size_t num_tensors() const { return tensors_.size(); }
  size_t num_operators() const { return operators_.size(); }

  // The serialised model.
  std::vector<uint8_t> Finish() const;
  // Writes Finish() to `path`; false (with a reason in *error when given)
  // when the file cannot be written.
  bool WriteFile(const std::string& path, std::string* error = nullptr) const;

 private:
  struct Tensor {
    std::string name;
    TfLiteType type;
    std::vector<int> shape;
    bool constant;
    std::vector<uint8_t> data;
  };
  struct Operator {
    int builtin_code;
    int options_code;  // whose options table to write; -1 for none
    int version;
    std::string custom_code;
    std::vector<int> inputs;
    std::vector<int> outputs;
    tflite::rt::OpOptions options;
  };
  std::vector<Tensor> tensors_;
  std::vector<Operator> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  std::string description_ = "zve model writer";
};

}  // namespace zve

#endif  // ZVE_MODEL_WRITER_H_
