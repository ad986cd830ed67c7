// The inputs of tests/data/problematic/ by kind.
#ifndef ZVE_FACE_TEST_PROBLEMATIC_FILES_H
#define ZVE_FACE_TEST_PROBLEMATIC_FILES_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

// The files of ZVE_PROBLEMATIC_DIR named <prefix>...<suffix>, sorted.
inline std::vector<std::string> ProblematicFiles(const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(ZVE_PROBLEMATIC_DIR);
  // A directory that cannot be opened gives the same empty list as one with no matching file.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The strict size test asks for at least one character between prefix and suffix, and keeps
    // name.size() - suffix.size() from wrapping below zero.
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(std::string(ZVE_PROBLEMATIC_DIR) + "/" + name);
  }
  ::closedir(d);
  // readdir returns entries in no set order, so sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

#endif  // ZVE_FACE_TEST_PROBLEMATIC_FILES_H
