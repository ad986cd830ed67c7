#include "zve/model_reader.h"

#include <cstdio>

namespace zve {
namespace {

// Keeps the reader's messages, one per line.
class CollectingReporter : public tflite::ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    char line[1024];
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    if (!text.empty()) text += "\n";
    text += line;
    return n;
  }
  std::string text;
};

}  // namespace

std::unique_ptr<tflite::rt::ModelData> ReadModelFile(const std::string& path, std::string* error) {
  CollectingReporter reporter;
  auto model = tflite::rt::ModelData::Load(path, &reporter);
  if (model == nullptr && error != nullptr) *error = reporter.text;
  return model;
}

std::unique_ptr<tflite::rt::ModelData> ReadModelBuffer(const void* data, size_t size, std::string* error) {
  CollectingReporter reporter;
  auto model = tflite::rt::ModelData::Parse(data, size, "model buffer", &reporter);
  if (model == nullptr && error != nullptr) *error = reporter.text;
  return model;
}

}  // namespace zve
