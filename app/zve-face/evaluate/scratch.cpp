#include "evaluate/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "host/files.h"

namespace fs = std::filesystem;

namespace zvecli {

ScratchFolder::ScratchFolder() {
  char pattern[] = "/tmp/zve-evaluate-XXXXXX";
  if (!mkdtemp(pattern)) {
    throw zvehost::HostError(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  }
  path_ = pattern;
  previous_ = fs::current_path();
  fs::current_path(path_);
  zvehost::ensureDataDir();
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
  fs::remove_all(path_, ignored);
}

}  // namespace zvecli
