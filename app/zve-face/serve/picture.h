// Pictures sent to the server: JPEG or PNG bytes, checked against the pixel
// limit from their header before anything is decoded.
#ifndef ZVE_FACE_SERVE_PICTURE_H
#define ZVE_FACE_SERVE_PICTURE_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "serve/api_error.h"

namespace zveserve {

enum class PictureKind { kUnknown, kJpeg, kPng };

struct PictureHeader {
  PictureKind kind = PictureKind::kUnknown;
  long long width = 0;  // 0 when the header does not say (yet)
  long long height = 0;
};

// The kind from the first bytes, and the size from the PNG IHDR chunk or the
// first JPEG start-of-frame segment. Reads only within bytes.
PictureHeader readPictureHeader(const std::string& bytes);

// The checks decodePicture makes before decoding, from the header alone:
// throws ApiError 400 for an empty body, bytes that are not a JPEG or PNG or
// a header that gives no size, 413 for more than maxPixels pixels. Cheap:
// the HTTP threads refuse such pictures at once, before the worker.
void checkPicture(const std::string& bytes, long long maxPixels);

// Decodes a JPEG or PNG into 8-bit BGR. Throws ApiError: 400 for an empty
// body or bytes that are not a JPEG or PNG picture, 413 for more than
// maxPixels pixels (found from the header, before decoding).
cv::Mat decodePicture(const std::string& bytes, long long maxPixels);

// The bytes in base64 (RFC 4648, with padding), for a picture carried in JSON.
std::string base64(const std::vector<unsigned char>& bytes);

// Whether a Content-Type names a picture type the server takes
// (image/jpeg or image/png, parameters ignored).
bool isPictureType(const std::string& contentType);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_PICTURE_H
