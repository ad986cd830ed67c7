// Request fuzz target: arbitrary bytes as what a client sends the server
// (the head checks, the chunked body's framing, the caller screen, the head
// handed on to the HTTP library) and as a
// picture's header (the size read before anything is decoded).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve/api_error.h"
#include "serve/picture.h"
#include "serve/request_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zveserve::HeadLimits limits;
  limits.maxBody = 4096;
  const zveserve::HeadVerdict v = zveserve::checkHead(bytes, limits);
  if (v.state == zveserve::HeadState::kRefused && (v.status < 400 || v.message.empty())) std::abort();
  if (v.state == zveserve::HeadState::kComplete) {
    if (v.head.headBytes > size || v.head.contentLength > limits.maxBody) std::abort();
    zveserve::CallerPolicy policy;
    policy.token = "sesame-open-7";
    policy.openPaths = {"/", "/app.js"};
    const zveserve::Refusal r = zveserve::screenCaller(v.head, policy);
    if (r.status != 0 && r.status != 401 && r.status != 403 && r.status != 413 && r.status != 415 && r.status != 428) {
      std::abort();
    }
    // The path the router decodes is the one judged: it holds no escape.
    if (v.head.path.find('%') != std::string::npos) std::abort();
    // The head the HTTP library is given reads as the one judged.
    const std::string again = v.head.rebuilt();
    const zveserve::HeadVerdict w = zveserve::checkHead(again, limits);
    if (again.size() <= limits.maxHeadBytes &&
        (w.state != zveserve::HeadState::kComplete || w.head.method != v.head.method ||
         w.head.target != v.head.target || w.head.keepAlive != v.head.keepAlive || w.head.chunked != v.head.chunked ||
         w.head.contentLength != v.head.contentLength || zveserve::screenCaller(w.head, policy).status != r.status)) {
      std::abort();
    }
    // The body fed whole and fed in two parts must end at the same place.
    const std::string_view body = std::string_view(bytes).substr(v.head.headBytes);
    zveserve::ChunkedBody whole(limits.maxBody), parts(limits.maxBody);
    const auto result = whole.scan(body);
    if (result == zveserve::ChunkedBody::Result::kDone && whole.end() > body.size()) std::abort();
    if (parts.scan(body.substr(0, body.size() / 2)) == zveserve::ChunkedBody::Result::kMore &&
        (parts.scan(body) != result ||
         (result == zveserve::ChunkedBody::Result::kDone && parts.end() != whole.end()))) {
      std::abort();
    }
  }
  const zveserve::PictureHeader h = zveserve::readPictureHeader(bytes);
  if (h.width < 0 || h.height < 0) std::abort();
  try {
    zveserve::checkPicture(bytes, 24000000);
  } catch (const zveserve::ApiError& e) {
    if (e.status() != 400 && e.status() != 413) std::abort();
  }
  return 0;
}
