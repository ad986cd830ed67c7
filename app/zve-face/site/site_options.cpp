#include "site/site_options.h"

#include <cstdlib>

#include "base/common.h"
#include "base/options.h"
#include "host/people.h"
#include "site/camera_events.h"
#include "site/url.h"

namespace zvesite {

const char* const kSiteUsage =
    "      --mqtt mqtt://[user:password@]host[:port] (or mqtts://, with --mqtt-ca FILE;\n"
    "      default $ZVE_FACE_MQTT; --mqtt-password-file FILE for the user's password)\n"
    "      publishes events, who is present and availability under zve-face/<camera>\n"
    "      (--camera-name NAME, --mqtt-prefix TOPIC); --mqtt-discovery announces the\n"
    "      camera and each enrolled person's presence to Home Assistant (--mqtt-quiet S:\n"
    "      seconds unseen before a presence ends, default 120), --mqtt-snapshots adds\n"
    "      a JPEG of each face decided;\n"
    "      --rtsp-transport tcp|udp for rtsp:// cameras (see docs/site.md)\n";

void addSiteOptions(CLI::App& app, SiteOptions& o) {
#ifdef ZVE_FACE_WITH_MQTT
  app.add_option("--mqtt", o.mqtt, "publish events to this broker: mqtt://[user:password@]host[:port] or mqtts://")
      ->type_name("URL")
      ->envname("ZVE_FACE_MQTT");
  app.add_option("--mqtt-password-file", o.mqttPasswordFile,
                 "the password of the --mqtt URL's user, in a file only its owner reads")
      ->type_name("FILE")
      ->envname("ZVE_FACE_MQTT_PASSWORD_FILE");
  app.add_option("--mqtt-ca", o.mqttCa, "mqtts: the CA certificates that sign the broker's (default: the system's)")
      ->type_name("FILE");
  app.add_option("--camera-name", o.cameraName, "the camera's name in topics and events (default: the host name)")
      ->type_name("NAME");
  app.add_option("--mqtt-prefix", o.mqttPrefix, "topics under this (default zve-face/<camera name>)")
      ->type_name("TOPIC");
  app.add_flag("--mqtt-discovery", o.discovery,
               "announce the camera and each person to Home Assistant (homeassistant/.../config)");
  app.add_flag("--mqtt-snapshots", o.snapshots, "publish a JPEG of each face decided on <prefix>/snapshot");
  zvecli::addWhole(app, "--mqtt-quiet", o.quiet, 1, 86400,
                   "with --mqtt-discovery: a person's presence ends after this many seconds unseen (default 120)",
                   "--mqtt-quiet takes whole seconds")
      ->type_name("SECONDS");
#endif
  app.add_option("--rtsp-transport", o.rtspTransport, "rtsp:// cameras over tcp or udp (default: FFmpeg's choice)")
      ->type_name("tcp|udp")
      ->check(CLI::IsMember({"tcp", "udp"}));
}

void checkSiteOptions(const SiteOptions& o) {
  if (o.mqtt.empty() && (!o.mqttCa.empty() || !o.mqttPrefix.empty() || o.discovery || o.snapshots ||
                         !o.cameraName.empty() || !o.mqttPasswordFile.empty() || o.quiet != 120)) {
    throw zvecli::UsageError(
        "--mqtt-ca, --mqtt-password-file, --camera-name, --mqtt-prefix, --mqtt-discovery, --mqtt-snapshots and "
        "--mqtt-quiet need --mqtt URL");
  }
}

void applyRtspTransport(const SiteOptions& o) {
  if (o.rtspTransport.empty()) return;
  // OpenCV hands these to FFmpeg's demuxer when it opens a URL; options the
  // user set there already are kept.
  std::string value = "rtsp_transport;" + o.rtspTransport;
  const char* before = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
  if (before != nullptr && *before != '\0') value = std::string(before) + "|" + value;
  ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", value.c_str(), 1);
}

std::optional<std::vector<std::pair<int, std::string>>> enrolledPeople() {
  try {
    std::vector<std::pair<int, std::string>> people;
    for (const zvehost::Person& p : zvehost::listPeople()) people.emplace_back(p.label, p.name);
    return people;
  } catch (const std::exception&) {
    return std::nullopt;  // no working folder here: no person entities
  }
}

std::unique_ptr<CameraEventSink> openCameraEvents(const SiteOptions& o) {
#ifdef ZVE_FACE_WITH_MQTT
  if (o.mqtt.empty()) return nullptr;
  MqttEventOptions m;
  m.broker.url = o.mqtt;
  m.broker.caFile = o.mqttCa;
  m.broker.passwordFile = o.mqttPasswordFile;
  m.camera = o.cameraName;
  m.prefix = o.mqttPrefix;
  m.homeAssistant = o.discovery;
  m.snapshots = o.snapshots;
  m.quietSeconds = static_cast<int>(o.quiet);
  m.people = enrolledPeople();
  return std::make_unique<MqttCameraEvents>(std::move(m));
#else
  (void)o;
  return nullptr;
#endif
}

}  // namespace zvesite
