#include "store/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zve {

namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
  return path + ": " + what + ": " + std::strerror(error);
}

void Fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

}  // namespace

std::string TemporaryBeside(const std::string& path) { return path + ".new"; }

bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool CommitReplacement(const std::string& temporary, const std::string& path, std::string* why) {
  // The content must be on disk before the rename is: otherwise a power cut
  // can leave the new name pointing at an empty or partial file.
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(why, Reason("cannot open", temporary, errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (::fsync(fd) != 0) {
    Fail(why, Reason("cannot sync", temporary, errno));
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  ::close(fd);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    Fail(why, Reason("cannot replace", path, errno));
    ::unlink(temporary.c_str());
    return false;
  }
  // Some file systems cannot sync a folder; the new content is in place
  // either way.
  SyncFolderOf(path);
  return true;
}

bool ReplaceFile(const std::string& path, const std::string& content, std::string* why) {
  const std::string temporary = TemporaryBeside(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Fail(why, Reason("cannot create", temporary, errno));
    return false;
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(why, Reason("cannot write", temporary, n < 0 ? errno : EIO));
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    Fail(why, Reason("cannot write", temporary, errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return CommitReplacement(temporary, path, why);
}

long long DropPartialLastLine(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (end == 0) return 0;
  char last = '\n';
  if (::pread(fd, &last, 1, end - 1) != 1) return -1;
  if (last == '\n') return 0;
  char chunk[4096];
  off_t keep = 0;  // bytes up to and including the last line feed
  for (off_t pos = end; pos > 0 && keep == 0;) {
    const off_t from = pos > static_cast<off_t>(sizeof chunk) ? pos - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t got = ::pread(fd, chunk, static_cast<size_t>(pos - from), from);
    if (got != pos - from) return -1;
    for (ssize_t i = got; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        keep = from + i;
        break;
      }
    }
    pos = from;
  }
  if (::ftruncate(fd, keep) != 0) return -1;
  return static_cast<long long>(end - keep);
}

}  // namespace zve
