#include "store/feature_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "networks/network_set.h"
#include "store/durable_file.h"

namespace zve {

namespace {

// Narrows to float without the undefined conversion of a finite double
// beyond float's range: those become infinities, as IEEE rounding would.
float to_float(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) return v > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(v);
}

// Splits the last token off line[0, end): the token starts after the last
// space before `end`, or at the start of the line when there is none. The
// space is overwritten with a terminator so that the token can be converted
// in place; `end` becomes the position of that space (0 when none), so the
// next token comes from the text before it and nothing outside the line is
// ever touched.
const char* take_last_token(std::string& line, size_t& end, bool* found = nullptr) {
  size_t start = 0;
  size_t next_end = 0;
  if (found != nullptr) *found = false;
  if (end > 0) {
    const size_t space = line.rfind(' ', end - 1);
    if (space != std::string::npos) {
      start = space + 1;
      next_end = space;
      line[space] = '\0';
      if (found != nullptr) *found = true;
    }
  }
  // Nothing left in play: an empty token (the line's own terminator).
  if (end == 0) return line.c_str() + line.size();
  end = next_end;
  return line.c_str() + start;
}

}  // namespace

std::vector<faceVec_t> ReadFeatureFile(const std::string& path, int& classCount) {
  std::vector<faceVec_t> records;
  classCount = 0;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (in) {
    std::string line;
    while (in.peek() != std::char_traits<char>::eof()) {
      std::getline(in, line);
      faceVec_t rec;
      // The end of the text in play; tokens are cut off it from the back.
      // A token ends at the first terminator, so a zero byte inside a line
      // just ends that token early.
      size_t end = line.size();
      for (int k = kFeatureValues - 1; k >= 0; --k)
        rec.feature[k] = to_float(std::strtod(take_last_token(line, end), nullptr));
      bool had_space = false;
      const long lab = std::strtol(take_last_token(line, end, &had_space), nullptr, 10);
      rec.label = static_cast<int>(lab);
      if (rec.label > classCount) classCount = rec.label;
      // The name is everything before the label's space.
      if (had_space) rec.name.assign(line, 0, end);
      records.push_back(rec);
    }
  }
  // One more than the largest label; saturates instead of overflowing.
  if (classCount < INT_MAX) ++classCount;
  return records;
}

bool AppendLines(const char* path, const std::string& text) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = DropPartialLastLine(fd) >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

}  // namespace zve
