#include "site/site_options.h"

#include <cstdlib>

#include "cli/common.h"
#include "site/camera_events.h"
#include "site/url.h"

namespace zvesite {

const char* const kSiteUsage =
    "      --mqtt mqtt://[user:password@]host[:port] (or mqtts://, with --mqtt-ca FILE)\n"
    "      publishes events, who is present and availability under zve-face/<camera>\n"
    "      (--camera-name NAME, --mqtt-prefix TOPIC); --mqtt-discovery announces the\n"
    "      camera to Home Assistant, --mqtt-snapshots adds a JPEG of each named face;\n"
    "      --rtsp-transport tcp|udp for rtsp:// cameras (see docs/site.md)\n";

bool takeSiteOption(const std::string& name, const std::function<std::string()>& value, SiteOptions& o) {
  if (name == "--mqtt") {
#ifndef ZVE_FACE_WITH_MQTT
    throw zvecli::UsageError("--mqtt: this zve-face was built without libmosquitto");
#endif
    o.mqtt = value();
  } else if (name == "--mqtt-ca") {
    o.mqttCa = value();
  } else if (name == "--camera-name") {
    o.cameraName = value();
    if (o.cameraName.empty()) throw zvecli::UsageError("--camera-name needs a name");
  } else if (name == "--mqtt-prefix") {
    o.mqttPrefix = value();
  } else if (name == "--mqtt-discovery") {
    o.discovery = true;
  } else if (name == "--mqtt-snapshots") {
    o.snapshots = true;
  } else if (name == "--rtsp-transport") {
    o.rtspTransport = value();
    if (o.rtspTransport != "tcp" && o.rtspTransport != "udp") {
      throw zvecli::UsageError("--rtsp-transport takes tcp or udp, not '" + o.rtspTransport + "'");
    }
  } else {
    return false;
  }
  return true;
}

void checkSiteOptions(const SiteOptions& o) {
  if (o.mqtt.empty() && (!o.mqttCa.empty() || !o.mqttPrefix.empty() || o.discovery || o.snapshots)) {
    throw zvecli::UsageError("--mqtt-ca, --mqtt-prefix, --mqtt-discovery and --mqtt-snapshots need --mqtt URL");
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

std::unique_ptr<CameraEventSink> openCameraEvents(const SiteOptions& o) {
#ifdef ZVE_FACE_WITH_MQTT
  if (o.mqtt.empty()) return nullptr;
  MqttEventOptions m;
  m.broker.url = o.mqtt;
  m.broker.caFile = o.mqttCa;
  m.camera = o.cameraName;
  m.prefix = o.mqttPrefix;
  m.homeAssistant = o.discovery;
  m.snapshots = o.snapshots;
  return std::make_unique<MqttCameraEvents>(std::move(m));
#else
  (void)o;
  return nullptr;
#endif
}

}  // namespace zvesite
