// A working folder of its own for one evaluation run, removed afterwards.
#ifndef ZVE_FACE_EVALUATE_SCRATCH_H
#define ZVE_FACE_EVALUATE_SCRATCH_H

#include <filesystem>

namespace zvecli {

// Made under /tmp and current while it lives, with an empty
// ./ruvo/omz_data/, so that the library's relative paths resolve inside it;
// the previous working directory comes back and the folder is removed at
// the end. Throws HostError when it cannot be made.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  std::filesystem::path path_, previous_;
};

}  // namespace zvecli

#endif  // ZVE_FACE_EVALUATE_SCRATCH_H
