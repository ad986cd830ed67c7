// Addresses a camera host is given: MQTT broker URLs, and any URL whose
// user and password must stay out of logs and events.
#ifndef ZVE_FACE_SITE_URL_H
#define ZVE_FACE_SITE_URL_H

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

// mqtt://[user:password@]host[:port] or mqtts://... (port 1883 / 8883).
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
// for logs and events; other text is returned as it is.
std::string withoutCredentials(const std::string& url);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_URL_H
