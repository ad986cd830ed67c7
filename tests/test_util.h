// Helpers shared by the library tests: a temporary working directory.
#ifndef ZVE_FACE_TEST_UTIL_H
#define ZVE_FACE_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// A fresh directory under TMPDIR that becomes the working directory for the
// lifetime of the object; the previous working directory is restored and the
// directory removed afterwards.
class TempWorkDir {
 public:
  explicit TempWorkDir(bool with_data_dir = true) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zve_face_test_XXXXXX";
    char* made = mkdtemp(&templ[0]);
    EXPECT_NE(made, nullptr);
    path_ = templ;
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    EXPECT_EQ(chdir(path_.c_str()), 0);
    if (with_data_dir) {
      EXPECT_EQ(mkdir("ruvo", 0755), 0);
      EXPECT_EQ(mkdir("ruvo/omz_data", 0755), 0);
    }
  }
  ~TempWorkDir() {
    if (chdir(old_.c_str()) != 0) return;
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

#endif  // ZVE_FACE_TEST_UTIL_H
