// Pictures named on the command line: files as they are, folders searched
// for pictures; and the CSV table detect and identify write (--csv).
#ifndef ZVE_FACE_BASE_PICTURES_H
#define ZVE_FACE_BASE_PICTURES_H

#include <fstream>
#include <iosfwd>
#include <string>
#include <vector>

namespace zvecli {

// A picture file by its extension (.jpg .jpeg .png .bmp .tif .tiff .webp,
// any case).
bool isPictureFile(const std::string& path);

// The pictures the arguments name, in their order: a file as it is (read
// later, so an unreadable one fails on its own), a folder's pictures and
// those of its subfolders sorted by path (byte order, the same on every
// run). Throws HostError naming a folder that cannot be read or holds no
// picture.
std::vector<std::string> picturesOf(const std::vector<std::string>& args);

// A CSV table written to a file, or to standard output for "-": one line per
// record ending in a line feed; a field with a comma, a quote or a line
// break is quoted, its quotes doubled (RFC 4180).
class CsvTable {
 public:
  // Writes the header; throws HostError when the file cannot be written.
  CsvTable(const std::string& path, const std::vector<std::string>& header);
  void row(const std::vector<std::string>& fields);
  // Flushes; throws HostError when something could not be written.
  void close();
  bool toStdout() const { return path_ == "-"; }

 private:
  std::string path_;
  std::ofstream file_;
  std::ostream* out_;
};

// One CSV field.
std::string csvField(const std::string& text);
// A number with four decimals, as in the JSON files.
std::string csvNumber(double value);

}  // namespace zvecli

#endif  // ZVE_FACE_BASE_PICTURES_H
