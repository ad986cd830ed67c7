#include "serve/picture.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace zveserve {

namespace {

unsigned byteAt(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); }

unsigned long long bigEndian(const std::string& s, size_t at, int count) {
  unsigned long long v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | byteAt(s, at + static_cast<size_t>(i));
  return v;
}

// Walks the JPEG segments up to the first start of frame (SOF0..SOF15 but
// not DHT C4, JPG C8 or DAC CC), which holds height then width.
void readJpegSize(const std::string& s, PictureHeader& h) {
  size_t pos = 2;
  while (pos + 4 <= s.size()) {
    if (byteAt(s, pos) != 0xFF) return;
    while (pos < s.size() && byteAt(s, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= s.size()) return;
    const unsigned marker = byteAt(s, pos++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
    if (marker == 0xD9 || marker == 0xDA) return;                        // end, or scan data
    if (pos + 2 > s.size()) return;
    const size_t length = static_cast<size_t>(bigEndian(s, pos, 2));
    if (length < 2) return;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (pos + 7 > s.size()) return;
      h.height = static_cast<long long>(bigEndian(s, pos + 3, 2));
      h.width = static_cast<long long>(bigEndian(s, pos + 5, 2));
      return;
    }
    pos += length;
  }
}

}  // namespace

PictureHeader readPictureHeader(const std::string& s) {
  PictureHeader h;
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  if (s.size() >= 3 && byteAt(s, 0) == 0xFF && byteAt(s, 1) == 0xD8 && byteAt(s, 2) == 0xFF) {
    h.kind = PictureKind::kJpeg;
    readJpegSize(s, h);
  } else if (s.size() >= 8 && s.compare(0, 8, kPng, 8) == 0) {
    h.kind = PictureKind::kPng;
    if (s.size() >= 24 && s.compare(12, 4, "IHDR") == 0) {
      h.width = static_cast<long long>(bigEndian(s, 16, 4));
      h.height = static_cast<long long>(bigEndian(s, 20, 4));
    }
  }
  return h;
}

void checkPicture(const std::string& bytes, long long maxPixels) {
  if (bytes.empty()) throw ApiError(400, "the body is empty: send a JPEG or PNG picture");
  const PictureHeader h = readPictureHeader(bytes);
  if (h.kind == PictureKind::kUnknown) throw ApiError(400, "the body is not a JPEG or PNG picture");
  // Every JPEG has a frame header before its scan and every PNG starts with
  // IHDR: a picture whose size cannot be read is refused before decoding.
  if (h.width <= 0 || h.height <= 0) throw ApiError(400, "the picture's header is damaged");
  // Each side may be up to 2^32 - 1 in a PNG: compared without a product that could overflow.
  if (h.width > maxPixels / h.height) {
    throw ApiError(413, "the picture has " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                            " pixels; the limit is " + std::to_string(maxPixels));
  }
}

cv::Mat decodePicture(const std::string& bytes, long long maxPixels) {
  checkPicture(bytes, maxPixels);
  cv::Mat picture;
  try {
    // The bytes as they are, not a copy.
    const cv::Mat data(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    picture = cv::imdecode(data, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty() || picture.type() != CV_8UC3) throw ApiError(400, "the picture cannot be decoded");
  if (static_cast<long long>(picture.cols) * picture.rows > maxPixels) {
    throw ApiError(413, "the picture has more than " + std::to_string(maxPixels) + " pixels");
  }
  return picture;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    const unsigned v = (static_cast<unsigned>(bytes[i]) << 16) |
                       (left > 1 ? static_cast<unsigned>(bytes[i + 1]) << 8 : 0u) |
                       (left > 2 ? static_cast<unsigned>(bytes[i + 2]) : 0u);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += left > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += left > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

bool isPictureType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "image/jpeg" || type == "image/png";
}

}  // namespace zveserve
