// Read access to a .tflite model's decoded contents, for tools: tensors
// (name, type, shape, constant bytes), operators (code, version, inputs,
// outputs, options) and the graph's inputs and outputs, as the runtime sees
// them after full verification. See model_data.h for the fields.
#ifndef ZVE_MODEL_READER_H_
#define ZVE_MODEL_READER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "model_data.h"

namespace zve {

// Null, with the reader's message in *error (when given), when the file is
// missing or not a valid model.
std::unique_ptr<tflite::rt::ModelData> ReadModelFile(const std::string& path, std::string* error = nullptr);
std::unique_ptr<tflite::rt::ModelData> ReadModelBuffer(const void* data, size_t size, std::string* error = nullptr);

}  // namespace zve

#endif  // ZVE_MODEL_READER_H_
