#include "networks/loader.h"

#include <algorithm>

#include "tensorflow/lite/kernels/register.h"

namespace zve {

std::unique_ptr<tflite::Interpreter> LoadNetwork(const std::string& path, ModelRegistry* models, std::string* message) {
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromFile(path.c_str(), tflite::DefaultErrorReporter());
  if (!model) {
    *message = "\nFailed to mmap model ";
    return nullptr;
  }
  std::unique_ptr<tflite::Interpreter> interpreter;
  {
    // A fresh resolver per model, needed only while the interpreter is built.
    tflite::ops::builtin::BuiltinOpResolver resolver;
    tflite::InterpreterBuilder(*model, resolver)(&interpreter);
  }
  if (!interpreter) {
    *message = "Failed to construct interpreter";
    return nullptr;
  }
  if (interpreter->AllocateTensors() != kTfLiteOk) {
    *message = "Failed to allocate tensors!";
    return nullptr;
  }
  models->push_back(LoadedModel{interpreter.get(), std::move(model)});
  return interpreter;
}

void ForgetModels(const std::vector<const tflite::Interpreter*>& gone, ModelRegistry* models) {
  models->erase(std::remove_if(models->begin(), models->end(),
                               [&gone](const LoadedModel& m) {
                                 return std::find(gone.begin(), gone.end(), m.interpreter) != gone.end();
                               }),
                models->end());
}

}  // namespace zve
