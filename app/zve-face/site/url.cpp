#include "site/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/files.h"

namespace zvesite {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; false for a '%' without two hex digits after it.
bool percentDecoded(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    const int high = i + 1 < in.size() ? hexDigit(in[i + 1]) : -1;
    const int low = i + 2 < in.size() ? hexDigit(in[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace

MqttUrl parseMqttUrl(const std::string& url) {
  const auto bad = [&](const std::string& why) {
    return MqttStartError("--mqtt " + withoutCredentials(url) + ": " + why +
                          " (expected mqtt://[user:password@]host[:port] or mqtts://...)");
  };
  MqttUrl u;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    u.tls = true;
    u.port = 8883;
    rest = url.substr(8);
  } else {
    throw bad("not an mqtt:// or mqtts:// URL");
  }
  // The login ends at the last '@': a broker address has no path, so any
  // '/', '?' or '#' before it belongs to the password.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = login.find(':');
    if (!percentDecoded(login.substr(0, colon), u.user) ||
        (colon != std::string::npos && !percentDecoded(login.substr(colon + 1), u.password))) {
      throw bad("a '%' in the user or password is not followed by two hex digits (write '%' as %25)");
    }
    u.hasPassword = colon != std::string::npos;
    if (u.user.empty()) throw bad("the user name before '@' is empty");
  }
  // A path after the address is not part of an MQTT address.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) throw bad("a broker address has no path");
  if (rest.empty()) throw bad("no host");
  std::string port;
  if (rest.front() == '[') {  // [IPv6]:port
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw bad("an unclosed '['");
    u.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw bad("text after the address");
      port = rest.substr(close + 2);
      if (port.empty()) throw bad("an empty port");
    }
  } else {
    const size_t colon = rest.find(':');
    u.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) throw bad("an empty port");
    }
  }
  if (u.host.empty()) throw bad("no host");
  if (u.host.find_first_of(" \t\r\n?#") != std::string::npos) throw bad("the host name has a space or '?' or '#'");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      throw bad("the port is not a number");
    }
    u.port = std::atoi(port.c_str());
    if (u.port < 1 || u.port > 65535) throw bad("the port is not in 1..65535");
  }
  return u;
}

std::string withoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  // A password may hold '/', '?' or '#' unencoded: the login is taken to run
  // to the last '@' before the first '/' after the first '@'. At worst this
  // hides part of a path that holds an '@', never a password.
  const size_t first = url.find('@', start);
  if (first == std::string::npos) return url;
  const size_t slash = url.find('/', first);
  const size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  return url.substr(0, start) + "***@" + url.substr(at + 1);
}

std::string readPrivateFile(const std::string& path, const std::string& what, std::size_t limit) {
  using zvehost::HostError;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw HostError(what + " " + path + ": a symbolic link, not followed (give the file itself)");
    throw HostError(what + " " + path + ": cannot open (" + std::strerror(errno) + ")");
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    problem = "group or others may read or write it (chmod 600 " + path + ")";
  } else if (static_cast<unsigned long long>(st.st_size) > limit) {
    problem = "larger than such a file is (" + std::to_string(limit) + " bytes at most)";
  }
  std::string text;
  while (problem.empty()) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string("cannot read (") + std::strerror(errno) + ")";
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > limit) problem = "larger than such a file is";
  }
  ::close(fd);
  if (!problem.empty()) throw HostError(what + " " + path + ": " + problem);
  return text;
}

}  // namespace zvesite
