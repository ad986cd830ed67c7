// The options a camera host shares for a site: the broker and its topics,
// and the RTSP transport. Parsed the same way by watch and serve.
#ifndef ZVE_FACE_SITE_SITE_OPTIONS_H
#define ZVE_FACE_SITE_SITE_OPTIONS_H

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace zvesite {

class CameraEventSink;

struct SiteOptions {
  std::string mqtt;              // --mqtt URL
  std::string mqttCa;            // --mqtt-ca FILE
  std::string mqttPasswordFile;  // --mqtt-password-file FILE
  std::string cameraName;        // --camera-name NAME
  std::string mqttPrefix;        // --mqtt-prefix TOPIC
  bool discovery = false;        // --mqtt-discovery
  bool snapshots = false;        // --mqtt-snapshots
  long long quiet = 120;         // --mqtt-quiet SECONDS: a person's presence ends after this long unseen
  std::string rtspTransport;     // --rtsp-transport tcp|udp ("" : FFmpeg's choice)
};

// The usage lines of these options.
extern const char* const kSiteUsage;

// Declares the options above on a command's parser (the --mqtt ones only in
// a build with libmosquitto). --mqtt is taken from ZVE_FACE_MQTT when not
// given (a URL with a password stays out of the process list).
void addSiteOptions(CLI::App& app, SiteOptions& options);

// Checks what needs --mqtt; the URL itself is checked when connecting.
// Throws zvecli::UsageError.
void checkSiteOptions(const SiteOptions& options);

// Makes FFmpeg open rtsp:// sources with the transport asked for (nothing
// without --rtsp-transport). Call before the source is opened.
void applyRtspTransport(const SiteOptions& options);

// The working folder's people (label, name); nullopt when there is no
// folder to read them from.
std::optional<std::vector<std::pair<int, std::string>>> enrolledPeople();

// The broker's sink of camera events, connected; nullptr without --mqtt (or
// in a build without MQTT, where --mqtt is refused by takeSiteOption).
// Throws MqttStartError for a bad URL, a refused login or a certificate that
// does not verify.
std::unique_ptr<CameraEventSink> openCameraEvents(const SiteOptions& options);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_SITE_OPTIONS_H
