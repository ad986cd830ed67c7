#include "base/pictures.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "host/files.h"

namespace fs = std::filesystem;

namespace zvecli {

using zvehost::HostError;

bool isPictureFile(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".tif" || ext == ".tiff" ||
         ext == ".webp";
}

namespace {

// A folder's pictures, its subfolders' included (symbolic links to folders
// are not followed: a link back up would never end), sorted.
std::vector<std::string> picturesUnder(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isPictureFile(it->path().string())) found.push_back(it->path().string());
  }
  if (ec) throw HostError(folder + ": cannot read the folder: " + ec.message());
  if (found.empty())
    throw HostError(folder + ": no picture in the folder (.jpg, .jpeg, .png, .bmp, .tif, .tiff, .webp)");
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> picturesOf(const std::vector<std::string>& args) {
  std::vector<std::string> pictures;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      const std::vector<std::string> inside = picturesUnder(arg);
      pictures.insert(pictures.end(), inside.begin(), inside.end());
    } else {
      pictures.push_back(arg);
    }
  }
  return pictures;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csvNumber(double value) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(4) << value;
  return s.str();
}

CsvTable::CsvTable(const std::string& path, const std::vector<std::string>& header) : path_(path), out_(&std::cout) {
  if (!toStdout()) {
    file_.open(path, std::ios::trunc);
    if (!file_) throw HostError(path + ": cannot write the CSV file");
    out_ = &file_;
  }
  row(header);
}

void CsvTable::row(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) *out_ << (i ? "," : "") << csvField(fields[i]);
  *out_ << "\n";
}

void CsvTable::close() {
  out_->flush();
  if (!*out_) throw HostError((toStdout() ? std::string("standard output") : path_) + ": cannot write the CSV table");
  if (file_.is_open()) file_.close();
}

}  // namespace zvecli
