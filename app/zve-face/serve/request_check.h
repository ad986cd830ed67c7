// The checks a request passes before any HTTP thread sees it: its head
// (request line and headers) read and judged as soon as it is complete, the
// framing of its body, and who may call the API. Pure functions over bytes,
// so the server's front and the tests and the fuzz target share them.
#ifndef ZVE_FACE_SERVE_REQUEST_CHECK_H
#define ZVE_FACE_SERVE_REQUEST_CHECK_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zveserve {

// The methods the server answers; any other is 405.
inline constexpr const char* kAllowedMethods = "GET, HEAD, POST, PUT, DELETE";

struct HeadLimits {
  size_t maxHeadBytes = 8192;      // request line and headers, the blank line included
  unsigned long long maxBody = 0;  // the upload limit
};

struct RequestHead {
  std::string method;
  std::string version;                                       // "HTTP/1.1" or "HTTP/1.0"
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target up to '?'
  size_t headBytes = 0;                                      // bytes of the head, up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  bool chunked = false;                                      // Transfer-Encoding: chunked
  unsigned long long contentLength = 0;                      // 0 without the header
  bool expectContinue = false;                               // Expect: 100-continue
  bool keepAlive = true;  // HTTP/1.1 without "Connection: close", or 1.0 with keep-alive

  // The value of a header (name in lower case), "" when absent.
  std::string header(std::string_view name) const;
  // The head as the HTTP library is given it: the request line and headers
  // as judged here, with one Connection header that says what keepAlive
  // says (the library would read "keep-alive" in HTTP/1.0 as close), and
  // without Expect (the front sends 100 Continue itself).
  std::string rebuilt() const;
};

enum class HeadState { kIncomplete, kComplete, kRefused };

struct HeadVerdict {
  HeadState state = HeadState::kIncomplete;
  int status = 0;       // with kRefused: 400, 405, 413, 414, 431 or 501
  std::string message;  // with kRefused
  RequestHead head;     // with kComplete, and with 413 for a Content-Length above maxBody
};

// Judges the bytes received so far on a connection, from the start of a
// request. kIncomplete while the blank line ending the head has not come and
// the head is within its limit. kRefused: a request line that is not
// "METHOD TARGET HTTP/1.x" (400), a path that is not plain (400: anything
// but letters, digits and / - . _ ~, so no percent-encoding, and no dot or
// empty segments), a method the server does not answer (405),
// a head longer than maxHeadBytes (431; 414 when the request line alone is),
// a malformed header line (400), Content-Length that is not one whole number
// >= 0 (400), Content-Length with Transfer-Encoding (400), a transfer coding
// other than chunked (501), a Content-Length above maxBody (413).
HeadVerdict checkHead(std::string_view bytes, const HeadLimits& limits);

// Finds the end of a chunked body, fed the body's bytes as they come (each
// call with all the body's bytes so far, from its first). Counts the data
// bytes against the upload limit as it goes, so that an upload above it is
// stopped as soon as a chunk size says so.
class ChunkedBody {
 public:
  enum class Result { kMore, kDone, kTooLarge, kBad };
  explicit ChunkedBody(unsigned long long maxData) : maxData_(maxData) {}
  Result scan(std::string_view body);
  size_t end() const { return pos_; }                // with kDone: the body's length in bytes
  unsigned long long data() const { return data_; }  // data bytes announced so far

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone };
  unsigned long long maxData_;
  unsigned long long data_ = 0;
  unsigned long long left_ = 0;  // data bytes of the current chunk not yet passed
  size_t pos_ = 0;
  Step step_ = Step::kSize;
};

// Who may use the server, judged from the head alone, before any body is
// read. Every path but the page's own files (openPaths) is screened: on a
// loopback server only a Host naming the loopback address (a page of another
// site reaching it through a DNS name is refused), never a page of another
// site (Origin, Sec-Fetch-Site), and the token when there is one. Then, for
// every path: a body only to the calls that take one, each with the media
// types it takes, all of which a page of another site cannot send without a
// preflight (multipart/form-data only with an Idempotency-Key header).
struct CallerPolicy {
  bool loopbackOnly = true;
  std::optional<std::string> token;
  std::vector<std::string> openPaths;  // the page's files, for any caller
};

struct Refusal {
  int status = 0;  // 0: allowed; else 401, 403, 413, 415 or 428
  std::string message;
};

Refusal screenCaller(const RequestHead& head, const CallerPolicy& policy);

bool isOpenPath(const std::string& path, const CallerPolicy& policy);

// Comparison whose time does not depend on where the strings differ.
bool sameSecret(const std::string& given, const std::string& secret);

// "127.0.0.1", "::1" or "localhost".
bool isLoopback(const std::string& address);

// The text of a status line's reason for the statuses the server sends.
const char* reasonPhrase(int status);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_REQUEST_CHECK_H
