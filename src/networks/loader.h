// Loading a network file into a ready interpreter, with the registry that
// keeps each model alive beside the interpreter built from it.
#ifndef ZVE_FACE_NETWORKS_LOADER_H
#define ZVE_FACE_NETWORKS_LOADER_H

#include <memory>
#include <string>
#include <vector>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/model.h"

namespace zve {

// A model and the interpreter built from it: the interpreter reads the
// model's data whenever it runs, so the model is released only once that
// interpreter is gone.
struct LoadedModel {
  const tflite::Interpreter* interpreter;
  std::unique_ptr<tflite::FlatBufferModel> model;
};
using ModelRegistry = std::vector<LoadedModel>;

// Maps the file at `path`, builds its interpreter with the builtin
// operators and allocates its tensors. On success the model goes into
// `models` and the interpreter is returned. On failure nothing is kept,
// null is returned and `message` holds the line the caller reports:
// "\nFailed to mmap model ", "Failed to construct interpreter" or
// "Failed to allocate tensors!".
std::unique_ptr<tflite::Interpreter> LoadNetwork(const std::string& path, ModelRegistry* models, std::string* message);

// Drops from `models` the models of the interpreters in `gone` (which
// must no longer exist).
void ForgetModels(const std::vector<const tflite::Interpreter*>& gone, ModelRegistry* models);

}  // namespace zve

#endif  // ZVE_FACE_NETWORKS_LOADER_H
