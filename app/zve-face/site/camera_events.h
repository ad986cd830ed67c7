// What a camera host tells the site about: the tracker's events ("appeared",
// "named", "left") and the source's gaps, through one small interface that
// every host with a camera feeds (zve-face watch and the server's camera).
// MqttCameraEvents is the one that publishes them to a broker.
#ifndef ZVE_FACE_SITE_CAMERA_EVENTS_H
#define ZVE_FACE_SITE_CAMERA_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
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
  // The source delivers frames (true), or it dropped and is being reopened
  // or was lost (false): a host that goes on while its camera is away (the
  // server) says so at once. May be called from the thread that reads the
  // source, like gap from such a host.
  virtual void streaming(bool /*on*/) {}
  // The enrolled people (label, name) after a change of the gallery: what
  // is retained is told again with the new names, or without the removed.
  virtual void galleryChanged(const std::vector<std::pair<int, std::string>>& people) { (void)people; }
  // An unknown visitor: a new group (count 1, or more when groups merged)
  // or one seen again; jpeg: the sighting's best face ("" for none).
  virtual void visitor(long long group, int count, bool newGroup, const std::string& jpeg) {
    (void)group, (void)count, (void)newGroup, (void)jpeg;
  }
  // The camera's state ("streaming", "reconnecting", "lost", ...), with a
  // JSON object of details.
  virtual void health(const std::string& state, const std::string& details) {
    (void)state;
    (void)details;
  }

  // What never reached the site at the end (finish).
  struct Delivery {
    long long waiting = 0;  // messages that never reached the broker, the dropped included
    long long dropped = 0;  // of them, dropped from the full queue while it was away
    std::string broker;     // host:port, as messages show it
  };
  // Ends the sink's work: what is left is sent while the broker answers
  // (briefly), and the rest counted. Called once; nothing is sent after it.
  virtual Delivery finish() { return {}; }
};

struct MqttEventOptions {
  MqttOptions broker;          // url and caFile from the command line; the rest is set here
  std::string camera;          // --camera-name
  std::string prefix;          // --mqtt-prefix: default "zve-face/<camera>"
  bool homeAssistant = false;  // --mqtt-discovery: config messages under homeassistant/
  std::string discoveryPrefix = "homeassistant";
  bool snapshots = false;  // --mqtt-snapshots: a JPEG of each named face
  // The people enrolled at start (label, name); with discovery, their
  // presence entities are announced, and those of people not among them
  // left retained on the broker (by a board that was off at the time) are
  // removed. nullopt: not known (no person entities).
  std::optional<std::vector<std::pair<int, std::string>>> people;
  int quietSeconds = 120;                       // --mqtt-quiet: presence turns off after this long unseen
  std::string peopleTopic = "zve-face/people";  // the site's per-person topics
};

// A camera name as topics and discovery ids use it: letters, digits, '-'
// and '_' (others become '_'), at most 64; "" when nothing usable is left.
std::string topicName(const std::string& camera);

// Topics under the prefix:
//   events        one JSON message per event, QoS 1, not retained
//   present       retained: who is in view now and the last person named
//   availability  retained: "online"; the broker's last will is "offline",
//                 and so is a camera that stopped delivering frames
//   snapshot      retained JPEG of the last decided face (with --mqtt-snapshots)
//   alerts        {"event_type": "unknown" | "visitor", ...}, not retained
//   health        retained: the camera's state
// and under peopleTopic, <label>/seen: {"state": "ON", ...} each time any
// camera names the person, and again every third of the quiet period while
// they stay in view (a monotonic clock: a jump of the wall clock neither
// ends nor prolongs it). Nobody sends "OFF": Home Assistant's off_delay
// ends a presence, so one board never turns off what another saw.
class MqttCameraEvents : public CameraEventSink {
 public:
  // Connects (see MqttClient); throws MqttStartError at start.
  explicit MqttCameraEvents(MqttEventOptions options);
  ~MqttCameraEvents() override;

  void trackEvent(const zvehost::TrackEvent& event, const cv::Mat& frame) override;
  void gap(double seconds, int attempts, bool reopened) override;
  // availability: "offline" while the camera is away, "online" once back.
  void streaming(bool on) override;
  void galleryChanged(const std::vector<std::pair<int, std::string>>& people) override;
  Delivery finish() override;

  // A "visitor" event on the events topic and, for the event entity, on the
  // alerts topic (event_type "visitor", with the group and its count); the
  // crop on the snapshot topic with snapshots on.
  void visitor(long long group, int count, bool newGroup, const std::string& jpeg) override;
  // Retained on the health topic, for the health sensor.
  void health(const std::string& state, const std::string& details) override;

  const std::string& prefix() const { return prefix_; }
  MqttClient& client() { return *client_; }

 private:
  void publishPresent();
  void publishPerson(int label, const std::string& name);
  void publishSeen(int label, int track);
  void publishAlert(const std::string& type, const std::string& attributes);
  void publishHealth(const std::string& state, nlohmann::json details);
  void sweep(const std::string& topic, const std::string& payload);
  void keepPresence();

  MqttEventOptions options_;
  std::string prefix_;
  std::unique_ptr<MqttClient> client_;
  struct Site;
  std::unique_ptr<Site> site_;  // the discovery ids and topics

  std::mutex mutex_;  // everything below; taken before the client's own
  std::condition_variable wake_;
  struct InView {
    std::string name;  // "" until named; "unknown" for a stranger
    int label = -1;
    double similarity = 0;
  };
  std::map<int, InView> present_;  // by track
  std::string lastNamed_;
  int lastNamedLabel_ = -1;
  int snapshotLabel_ = -2;  // whose face the retained snapshot shows: -1 a stranger, -2 none
  std::optional<std::map<int, std::string>> people_;
  std::map<int, std::chrono::steady_clock::time_point> seenSent_;  // by label
  bool finished_ = false;
  std::thread keeper_;
};

// The time now as ISO 8601 in UTC with milliseconds: "2026-12-19T00:30:05.120Z".
std::string utcNow();

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_CAMERA_EVENTS_H
