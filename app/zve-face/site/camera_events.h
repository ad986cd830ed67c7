// What a camera host tells the site about: the tracker's events ("appeared",
// "named", "left") and the source's gaps, through one small interface that
// every host with a camera feeds (zve-face watch and the server's camera).
// MqttCameraEvents is the one that publishes them to a broker.
#ifndef ZVE_FACE_SITE_CAMERA_EVENTS_H
#define ZVE_FACE_SITE_CAMERA_EVENTS_H

#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "host/tracker.h"
#include "site/mqtt_client.h"

namespace zvesite {

// Fed from one thread (the one that runs the tracker), in the order things
// happened.
class CameraEventSink {
 public:
  virtual ~CameraEventSink() = default;
  // One tracker event. frame is the picture its box refers to, when the host
  // has it (empty otherwise); the box is in that picture's pixels.
  virtual void trackEvent(const zvehost::TrackEvent& event, const cv::Mat& frame) = 0;
  // The source dropped for `seconds` and was reopened (or not).
  virtual void gap(double seconds, int attempts, bool reopened) = 0;
  // An unknown visitor: a new group (count 1, or more when groups merged)
  // or one seen again; jpeg: the sighting's best face ("" for none).
  virtual void visitor(long long group, int count, bool newGroup, const std::string& jpeg) {
    (void)group, (void)count, (void)newGroup, (void)jpeg;
  }
};

struct MqttEventOptions {
  MqttOptions broker;          // url and caFile from the command line; the rest is set here
  std::string camera;          // --camera-name
  std::string prefix;          // --mqtt-prefix: default "zve-face/<camera>"
  bool homeAssistant = false;  // --mqtt-discovery: config messages under homeassistant/
  std::string discoveryPrefix = "homeassistant";
  bool snapshots = false;  // --mqtt-snapshots: a JPEG of each named face
};

// A camera name as topics and discovery ids use it: letters, digits, '-'
// and '_' (others become '_'), at most 64; "" when nothing usable is left.
std::string topicName(const std::string& camera);

// Topics under the prefix:
//   events        one JSON message per event, QoS 1, not retained
//   present       retained: who is in view now and the last person named
//   availability  retained: "online"; the broker's last will is "offline"
//   snapshot      retained JPEG of the last named face (with --mqtt-snapshots)
class MqttCameraEvents : public CameraEventSink {
 public:
  // Connects (see MqttClient); throws MqttStartError at start.
  explicit MqttCameraEvents(MqttEventOptions options);
  ~MqttCameraEvents() override;

  void trackEvent(const zvehost::TrackEvent& event, const cv::Mat& frame) override;
  void gap(double seconds, int attempts, bool reopened) override;
  void visitor(long long group, int count, bool newGroup, const std::string& jpeg) override;

  const std::string& prefix() const { return prefix_; }
  MqttClient& client() { return *client_; }

 private:
  void publishPresent();
  void publishDiscovery();

  MqttEventOptions options_;
  std::string prefix_;
  std::unique_ptr<MqttClient> client_;
  struct InView {
    std::string name;  // "" until named; "unknown" for a stranger
    int label = -1;
  };
  std::map<int, InView> present_;  // by track
  std::string lastNamed_;
};

// The time now as ISO 8601 in UTC with milliseconds: "2026-12-19T00:30:05.120Z".
std::string utcNow();

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_CAMERA_EVENTS_H
