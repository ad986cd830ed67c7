// The page's files (web/), built into the program by embed_web.cmake.
#ifndef ZVE_FACE_SERVE_WEB_ASSETS_H
#define ZVE_FACE_SERVE_WEB_ASSETS_H

#include <cstddef>

namespace zveserve {

struct WebAsset {
  const char* path;  // "/index.html", "/app.js"...
  const char* contentType;
  const unsigned char* data;
  size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_WEB_ASSETS_H
