// Feature-file reader fuzz target: arbitrary bytes as a face feature file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lightened_zve.h"

namespace {

std::string temp_file() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz_features_XXXXXX";
  const int fd = ::mkstemp(&path[0]);
  if (fd < 0) std::abort();
  ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = temp_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  int classCount = -7;
  const std::vector<faceVec_t> records = readEmbVecs(path, classCount);

  // One record per line: line feeds, plus a last line without one.
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '\n') ++lines;
  if (size > 0 && data[size - 1] != '\n') ++lines;
  if (records.size() != lines) std::abort();

  int largest = 0;
  for (const faceVec_t& r : records)
    if (r.label > largest) largest = r.label;
  // classCount is one more than the largest label, saturating at INT_MAX.
  const int expected = largest == 0x7fffffff ? largest : largest + 1;
  if (classCount != expected) std::abort();
  return 0;
}
