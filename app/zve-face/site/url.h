// Addresses a camera host is given: MQTT broker URLs, and any URL whose
// user and password must stay out of logs and events.
#ifndef ZVE_FACE_SITE_URL_H
#define ZVE_FACE_SITE_URL_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace zvesite {

// A broker that cannot be used at all: the URL does not parse, the broker
// refuses the login, its TLS certificate does not verify. Commands end with
// exit status 2 on it, before any frame is read.
class MqttStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// mqtt://[user:password@]host[:port] or mqtts://... (port 1883 / 8883). The
// user and password end at the last '@' and are percent-decoded ("%2F" is
// '/', "%25" is '%'), so a password may hold any character.
struct MqttUrl {
  bool tls = false;
  std::string user, password;
  bool hasPassword = false;
  std::string host;
  int port = 1883;
};
// Throws MqttStartError naming what is wrong.
MqttUrl parseMqttUrl(const std::string& url);

// A URL with any user and password taken out ("rtsp://***@camera/stream"),
// for logs and events; other text is returned as it is. Everything up to
// the first '@' is hidden, even a password holding '/', '?' or '#'.
std::string withoutCredentials(const std::string& url);

// The whole content of a file that holds a secret (a password, a key),
// refused (zvehost::HostError naming `what` and the file, never the
// content) when it is a symbolic link, not a regular file,
// readable or writable by group or others, or larger than `limit` bytes.
std::string readPrivateFile(const std::string& path, const std::string& what, std::size_t limit = 4096);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_URL_H
