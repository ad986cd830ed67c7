#include "site/camera_events.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

namespace zvesite {

using json = nlohmann::json;

namespace {

// Similarities and probabilities rounded for the wire (4 decimals is finer
// than any threshold a user sets).
double rounded(double v) { return std::isfinite(v) ? std::round(v * 1e4) / 1e4 : 0.0; }

json boxJson(const cv::Rect2d& b) {
  return json::array({std::lround(b.x), std::lround(b.y), std::lround(b.x + b.width), std::lround(b.y + b.height)});
}

// The face with half its size around it, as a JPEG; empty when the box is
// outside the frame.
std::vector<unsigned char> faceJpeg(const cv::Mat& frame, const cv::Rect2d& box) {
  std::vector<unsigned char> jpeg;
  if (frame.empty()) return jpeg;
  const double grow = 0.25;
  cv::Rect r(static_cast<int>(std::floor(box.x - box.width * grow)),
             static_cast<int>(std::floor(box.y - box.height * grow)),
             static_cast<int>(std::ceil(box.width * (1 + 2 * grow))),
             static_cast<int>(std::ceil(box.height * (1 + 2 * grow))));
  r &= cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width < 8 || r.height < 8) return jpeg;
  try {
    cv::imencode(".jpg", frame(r), jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
  } catch (const cv::Exception&) {
    jpeg.clear();
  }
  return jpeg;
}

}  // namespace

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return text;
}

std::string topicName(const std::string& camera) {
  std::string out;
  for (char c : camera) {
    if (out.size() >= 64) break;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  if (out.find_first_not_of('_') == std::string::npos) return "";
  return out;
}

MqttCameraEvents::MqttCameraEvents(MqttEventOptions options) : options_(std::move(options)) {
  if (options_.camera.empty()) {
    char host[256] = {};
    options_.camera = ::gethostname(host, sizeof host - 1) == 0 ? host : "camera";
  }
  const std::string name = topicName(options_.camera);
  if (name.empty()) throw MqttStartError("--camera-name '" + options_.camera + "' has no letter or digit");
  prefix_ = options_.prefix.empty() ? "zve-face/" + name : options_.prefix;
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  if (prefix_.empty() || prefix_.find_first_of("#+") != std::string::npos) {
    throw MqttStartError("--mqtt-prefix '" + options_.prefix + "' is not a topic to publish under (no '+' or '#')");
  }
  MqttOptions& b = options_.broker;
  b.willTopic = prefix_ + "/availability";
  b.willPayload = "offline";
  b.goodbyeTopic = b.willTopic;
  b.goodbyePayload = "offline";
  if (b.clientId.empty()) b.clientId = "zve-face-" + name;
  client_ = std::make_unique<MqttClient>(b);
  client_->publish(prefix_ + "/availability", "online", 1, true);
  if (options_.homeAssistant) publishDiscovery();
  publishPresent();
}

MqttCameraEvents::~MqttCameraEvents() {
  // Nobody is in view of a camera that stops.
  present_.clear();
  publishPresent();
}

void MqttCameraEvents::publishDiscovery() {
  const std::string id = "zve_face_" + topicName(options_.camera);
  const json device = {{"identifiers", json::array({id})},
                       {"name", options_.camera},
                       {"model", "zve-face camera"},
                       {"manufacturer", "zve-face"}};
  const auto sensor = [&](const std::string& key, const std::string& title, const std::string& value,
                          const std::string& icon) {
    json config = {{"name", title},
                   {"unique_id", id + "_" + key},
                   {"object_id", id + "_" + key},
                   {"state_topic", prefix_ + "/present"},
                   {"value_template", value},
                   {"availability_topic", prefix_ + "/availability"},
                   {"payload_available", "online"},
                   {"payload_not_available", "offline"},
                   {"icon", icon},
                   {"device", device}};
    if (key == "people_in_view") config["state_class"] = "measurement";
    client_->publish(options_.discoveryPrefix + "/sensor/" + id + "/" + key + "/config", config.dump(), 1, true);
  };
  sensor("last_person", "Last person seen", "{{ value_json.last_named }}", "mdi:account-eye");
  sensor("people_in_view", "People in view", "{{ value_json.count }}", "mdi:account-group");
}

void MqttCameraEvents::publishPresent() {
  json people = json::array();
  for (const auto& [track, who] : present_) {
    json p = {{"track", track}};
    p["name"] = who.name.empty() ? json(nullptr) : json(who.name);
    if (who.label >= 0) p["label"] = who.label;
    people.push_back(std::move(p));
  }
  const json message = {{"time", utcNow()},
                        {"camera", options_.camera},
                        {"count", present_.size()},
                        {"people", std::move(people)},
                        {"last_named", lastNamed_.empty() ? json(nullptr) : json(lastNamed_)}};
  client_->publish(prefix_ + "/present", message.dump(), 1, true);
}

void MqttCameraEvents::trackEvent(const zvehost::TrackEvent& e, const cv::Mat& frame) {
  json message = {{"time", utcNow()},
                  {"camera", options_.camera},
                  {"event", zvehost::eventName(e.kind)},
                  {"track", e.track},
                  {"box", boxJson(e.box)}};
  const bool decided = e.kind == zvehost::TrackEvent::Kind::kNamed ||
                       (e.kind == zvehost::TrackEvent::Kind::kLeft && !e.identity.name.empty());
  if (decided) {
    message["name"] = e.identity.known ? e.identity.name : std::string("unknown");
    message["known"] = e.identity.known;
    message["label"] = e.identity.known ? json(e.identity.label) : json(nullptr);
    message["similarity"] = rounded(e.identity.similarity);
    message["probability"] = rounded(e.identity.probability);
  } else {
    message["name"] = nullptr;
  }
  client_->publish(prefix_ + "/events", message.dump(), 1, false);

  switch (e.kind) {
    case zvehost::TrackEvent::Kind::kAppeared: present_[e.track] = InView{}; break;
    case zvehost::TrackEvent::Kind::kNamed: {
      InView& who = present_[e.track];
      who.name = e.identity.known ? e.identity.name : "unknown";
      who.label = e.identity.known ? e.identity.label : -1;
      if (e.identity.known) lastNamed_ = e.identity.name;
      if (options_.snapshots && e.identity.known) {
        const std::vector<unsigned char> jpeg = faceJpeg(frame, e.box);
        if (!jpeg.empty()) {
          client_->publish(prefix_ + "/snapshot", std::string(jpeg.begin(), jpeg.end()), 1, true);
        }
      }
      break;
    }
    case zvehost::TrackEvent::Kind::kLeft: present_.erase(e.track); break;
  }
  publishPresent();
}

void MqttCameraEvents::gap(double seconds, int attempts, bool reopened) {
  const json message = {{"time", utcNow()},     {"camera", options_.camera},
                        {"event", "gap"},       {"seconds", std::round(seconds * 1000) / 1000},
                        {"attempts", attempts}, {"reopened", reopened}};
  client_->publish(prefix_ + "/events", message.dump(), 1, false);
}

// "visitor" events carry the group and its count of sightings; the crop goes
// on the snapshot topic when snapshots are on.
void MqttCameraEvents::visitor(long long group, int count, bool newGroup, const std::string& jpeg) {
  const json message = {{"time", utcNow()},   {"camera", options_.camera},
                        {"event", "visitor"}, {"event_type", "visitor"},
                        {"group", group},     {"count", count},
                        {"new", newGroup}};
  client_->publish(prefix_ + "/events", message.dump(), 1, false);
  if (options_.snapshots && !jpeg.empty()) client_->publish(prefix_ + "/snapshot", jpeg, 1, true);
}

}  // namespace zvesite
