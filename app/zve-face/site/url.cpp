#include "site/url.h"

#include <cstdlib>

namespace zvesite {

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
  // A path after the address is not part of an MQTT address.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) throw bad("a broker address has no path");
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = login.find(':');
    u.user = login.substr(0, colon);
    if (colon != std::string::npos) {
      u.password = login.substr(colon + 1);
      u.hasPassword = true;
    }
    if (u.user.empty()) throw bad("the user name before '@' is empty");
  }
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
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + "***@" + url.substr(start + at + 1);
}

}  // namespace zvesite
