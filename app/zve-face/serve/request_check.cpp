#include "serve/request_check.h"

#include <algorithm>
#include <cctype>

namespace zveserve {

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HeadVerdict refused(int status, std::string message) {
  HeadVerdict v;
  v.state = HeadState::kRefused;
  v.status = status;
  v.message = std::move(message);
  return v;
}

// The path as the screen and the router both see it: the HTTP library
// decodes percent-escapes before routing, so a path holding none decodes to
// itself. Every path the server answers is plain, so anything else is
// refused rather than decoded here a second way.
std::optional<HeadVerdict> checkPath(std::string_view path) {
  for (unsigned char c : path) {
    if (!std::isalnum(c) && std::string_view("/-._~").find(static_cast<char>(c)) == std::string_view::npos) {
      return refused(400, c == '%' ? "percent-encoding is not taken in a path"
                                   : "the path holds a character other than letters, digits and / - . _ ~");
    }
  }
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return refused(400, "dot segments are not taken in a path");
    if (segment.empty() && end < path.size()) return refused(400, "empty segments (//) are not taken in a path");
    start = end + 1;
  }
  return std::nullopt;
}

// "METHOD TARGET HTTP/1.x"
std::optional<HeadVerdict> readRequestLine(std::string_view line, RequestHead& head, bool& http10) {
  const size_t a = line.find(' ');
  const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) {
    return refused(400, "the request line is not 'METHOD TARGET HTTP/1.1'");
  }
  const std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1),
                         version = line.substr(b + 1);
  if (!isToken(method)) return refused(400, "the request's method is not a word");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(400, "only HTTP/1.0 and 1.1 are spoken here");
  if (target.empty() || target[0] != '/') return refused(400, "the request's target is not a path");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return refused(400, "the request's target holds a control character");
  }
  if (auto bad = checkPath(target.substr(0, target.find('?')))) return bad;
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return refused(405, "method " + std::string(method) + " is not answered here (" + kAllowedMethods + ")");
  }
  head.method = std::string(method);
  head.version = std::string(version);
  head.target = std::string(target);
  head.path = head.target.substr(0, head.target.find('?'));
  http10 = version == "HTTP/1.0";
  return std::nullopt;
}

// The framing and connection headers, once every header is read.
std::optional<HeadVerdict> readFraming(RequestHead& head, bool http10, const HeadLimits& limits) {
  std::optional<std::string> length;
  bool transfer = false;
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") {
      if (!value.empty() && value[0] == '-') return refused(400, "Content-Length is negative");
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return refused(400, "Content-Length is not a whole number");
      }
      if (length && *length != value) return refused(400, "two different Content-Length headers");
      length = value;
    } else if (name == "transfer-encoding") {
      if (transfer) return refused(501, "only one Transfer-Encoding, chunked, is taken");
      transfer = true;
      if (lower(value) != "chunked")
        return refused(501, "the only transfer coding taken is chunked, not '" + value + "'");
      head.chunked = true;
    } else if (name == "expect") {
      head.expectContinue = lower(value) == "100-continue";
    } else if (name == "connection") {
      const std::string v = lower(value);
      if (v.find("close") != std::string::npos) head.keepAlive = false;
      if (http10 && v.find("keep-alive") != std::string::npos) head.keepAlive = true;
    }
  }
  if (http10 && lower(head.header("connection")).find("keep-alive") == std::string::npos) head.keepAlive = false;
  if (length && transfer) return refused(400, "Content-Length together with Transfer-Encoding");
  if (length) {
    const std::string digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
    if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807") ||
        std::stoull(digits.empty() ? "0" : digits) > limits.maxBody) {
      return refused(413, "the request body is too large");
    }
    head.contentLength = std::stoull(digits.empty() ? "0" : digits);
  }
  return std::nullopt;
}

}  // namespace

std::string RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

std::string RequestHead::rebuilt() const {
  std::string out = method + " " + target + " " + version + "\r\n";
  for (const auto& [n, v] : headers) {
    // The front answered Expect itself; the library would answer it again.
    if (n != "connection" && n != "expect") out += n + ": " + v + "\r\n";
  }
  out += keepAlive ? "connection: Keep-Alive\r\n\r\n" : "connection: close\r\n\r\n";
  return out;
}

HeadVerdict checkHead(std::string_view bytes, const HeadLimits& limits) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > limits.maxHeadBytes) {
    const size_t lineEnd = bytes.find("\r\n");
    if ((lineEnd == std::string_view::npos ? bytes.size() : lineEnd) + 2 > limits.maxHeadBytes) {
      return refused(414, "the request line is longer than " + std::to_string(limits.maxHeadBytes) + " bytes");
    }
    if (end != std::string_view::npos || bytes.size() >= limits.maxHeadBytes) {
      return refused(431, "the request's headers are longer than " + std::to_string(limits.maxHeadBytes) + " bytes");
    }
    // A request line that is already wrong is refused before the rest comes.
    if (lineEnd != std::string_view::npos) {
      RequestHead ignored;
      bool http10 = false;
      if (auto bad = readRequestLine(bytes.substr(0, lineEnd), ignored, http10)) return *bad;
    }
    return HeadVerdict{};
  }

  HeadVerdict verdict;
  RequestHead& head = verdict.head;
  head.headBytes = end + 4;
  const std::string_view text = bytes.substr(0, end + 2);  // every line ends in CRLF
  size_t pos = text.find("\r\n");
  bool http10 = false;
  if (auto bad = readRequestLine(text.substr(0, pos), head, http10)) return *bad;
  pos += 2;
  while (pos < text.size()) {
    const size_t next = text.find("\r\n", pos);
    const std::string_view line = text.substr(pos, next - pos);
    pos = next + 2;
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return refused(400, "a header line holds a bare line feed or carriage return");
    }
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return refused(400, "folded header lines are not taken");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return refused(400, "a header line is not 'Name: value'");
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return refused(400, "a header value holds a control character");
    }
    head.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  if (auto bad = readFraming(head, http10, limits)) {
    if (bad->status == 413) bad->head = std::move(head);  // so that the screen may speak first
    return *bad;
  }
  verdict.state = HeadState::kComplete;
  return verdict;
}

ChunkedBody::Result ChunkedBody::scan(std::string_view body) {
  while (step_ != Step::kDone) {
    if (step_ == Step::kData) {
      const size_t take = static_cast<size_t>(std::min<unsigned long long>(left_, body.size() - pos_));
      pos_ += take;
      left_ -= take;
      if (left_ > 0) return Result::kMore;
      step_ = Step::kDataEnd;
      continue;
    }
    const size_t eol = body.find("\r\n", pos_);
    if (eol == std::string_view::npos) {
      // A size line or trailer has no business being long.
      return body.size() - pos_ > 1024 ? Result::kBad : Result::kMore;
    }
    const std::string_view line = body.substr(pos_, eol - pos_);
    if (step_ == Step::kDataEnd) {
      if (!line.empty()) return Result::kBad;
      step_ = Step::kSize;
    } else if (step_ == Step::kSize) {
      const std::string_view size = trimmed(line.substr(0, line.find(';')));
      if (size.empty() || size.size() > 15 ||
          size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return Result::kBad;
      }
      left_ = std::stoull(std::string(size), nullptr, 16);
      data_ += left_;
      if (data_ > maxData_) return Result::kTooLarge;
      step_ = left_ == 0 ? Step::kTrailer : Step::kData;
    } else if (line.empty()) {  // the blank line after the last chunk and its trailers
      step_ = Step::kDone;
    }
    pos_ = eol + 2;
  }
  return Result::kDone;
}

namespace {

// The media type of a Content-Type, in lower case, without parameters.
std::string mediaType(const std::string& contentType) {
  return lower(trimmed(std::string_view(contentType).substr(0, contentType.find(';'))));
}

// The calls that take a body, with the media types each takes. All of them
// are types a page of another site cannot send without asking first (a
// preflight, which this server never answers), but multipart/form-data,
// which is taken only with a header such a page cannot send either.
struct BodyRoute {
  const char* method;
  const char* path;  // a trailing '/' stands for one more segment, a '*' segment for any one
  const char* types[2];
  const char* wanted;  // for the message
};
constexpr BodyRoute kBodyRoutes[] = {
    {"POST", "/api/identify", {"image/jpeg", "image/png"}, "send a picture as image/jpeg or image/png"},
    {"POST",
     "/api/enrol",
     {"multipart/form-data", nullptr},
     "send the pictures as multipart/form-data, one part per picture"},
    {"POST", "/api/people/import", {"application/json", nullptr}, "send the bundle as application/json"},
    {"PUT", "/api/people/", {"application/json", nullptr}, "send {\"name\": \"...\"} as application/json"},
    {"POST",
     "/api/visitors/*/name",
     {"application/json", nullptr},
     "send {\"name\": \"...\"} (and \"label\") as application/json"},
    {"POST", "/api/visitors/*/add", {"application/json", nullptr}, "send {\"label\": N} as application/json"},
};

// The path matches the route's pattern: segment for segment, '*' standing
// for any one non-empty segment and a trailing '/' for one more.
bool routeMatches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    if (path.empty() || path[0] != '/' || pattern[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const size_t pe = std::min(pattern.find('/'), pattern.size()), se = std::min(path.find('/'), path.size());
    const std::string_view want = pattern.substr(0, pe), got = path.substr(0, se);
    if (want.empty() && pe == pattern.size()) return !got.empty() && se == path.size();  // trailing '/'
    if (got.empty() || (want != "*" && want != got)) return false;
    pattern.remove_prefix(pe);
    path.remove_prefix(se);
  }
  return path.empty();
}

const BodyRoute* bodyRoute(const RequestHead& head) {
  for (const BodyRoute& r : kBodyRoutes) {
    if (head.method != r.method) continue;
    if (routeMatches(r.path, head.path)) return &r;
  }
  return nullptr;
}

}  // namespace

bool isOpenPath(const std::string& path, const CallerPolicy& policy) {
  return std::find(policy.openPaths.begin(), policy.openPaths.end(), path) != policy.openPaths.end();
}

Refusal screenCaller(const RequestHead& head, const CallerPolicy& policy) {
  if (!isOpenPath(head.path, policy)) {
    const std::string host = head.header("host");
    if (policy.loopbackOnly && !host.empty()) {
      const std::string name = host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
      if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") {
        return {403, "this server answers on its loopback address only"};
      }
    }
    const std::string origin = head.header("origin");
    const std::string site = lower(head.header("sec-fetch-site"));
    if ((!origin.empty() && origin != "http://" + host && origin != "https://" + host) ||
        (!site.empty() && site != "same-origin" && site != "none")) {
      return {403, "requests from another site's page are refused"};
    }
    if (policy.token) {
      const std::string auth = head.header("authorization");
      const std::string given = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
      if (!sameSecret(given, *policy.token)) {
        return {401, "this server needs its token: header 'Authorization: Bearer TOKEN'"};
      }
    }
  }
  const BodyRoute* route = bodyRoute(head);
  if (route == nullptr) {
    if (head.chunked || head.contentLength > 0) return {413, head.method + " " + head.path + " takes no body"};
    return {};
  }
  const std::string type = mediaType(head.header("content-type"));
  if (type.empty() || (type != route->types[0] && (route->types[1] == nullptr || type != route->types[1]))) {
    return {415, std::string(route->wanted) + ", not '" + head.header("content-type") + "'"};
  }
  if (type == "multipart/form-data" && head.header("idempotency-key").empty()) {
    return {428, "multipart/form-data is taken with an Idempotency-Key header only (see docs/serve.md)"};
  }
  return {};
}

bool sameSecret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

bool isLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 428: return "Precondition Required";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace zveserve
