#include "site/camera_events.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "output/face_json.h"
#include "site/discovery.h"
#include "site/url.h"

namespace zvesite {

using json = nlohmann::json;

namespace {

// Says that finishing failed, on the broker's log (stderr when it has none),
// from where nothing may throw: a line that cannot be made or written is lost.
void logUnfinished(const std::function<void(const std::string&)>& log, const char* why) noexcept {
  try {
    std::string line = "the MQTT events did not finish";
    if (why != nullptr) line += std::string(": ") + why;
    if (log) {
      log(line);
    } else {
      std::cerr << "zve-face: " << line << std::endl;
    }
  } catch (...) {
  }
}

// Scores in the Home Assistant messages, to four places as in the events.
double rounded(double v) { return std::isfinite(v) ? std::round(v * 1e4) / 1e4 : 0.0; }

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

// A JSON object from text, or an empty object.
json objectOf(const std::string& text) {
  if (text.empty()) return json::object();
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

struct MqttCameraEvents::Site : DiscoverySite {};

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

MqttCameraEvents::MqttCameraEvents(MqttEventOptions options) : options_(std::move(options)), site_(new Site) {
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
  if (options_.quietSeconds < 1) options_.quietSeconds = 1;
  site_->camera = options_.camera;
  site_->cameraId = name;
  site_->prefix = prefix_;
  site_->discoveryPrefix = options_.discoveryPrefix;
  site_->peopleTopic = options_.peopleTopic;
  site_->snapshots = options_.snapshots;
  site_->quietSeconds = options_.quietSeconds;
  if (options_.people) {
    people_.emplace();
    for (const auto& [label, who] : *options_.people) (*people_)[label] = who;
  }
  MqttOptions& b = options_.broker;
  b.willTopic = prefix_ + "/availability";
  b.willPayload = "offline";
  b.goodbyeTopic = b.willTopic;
  b.goodbyePayload = "offline";
  if (b.clientId.empty()) b.clientId = "zve-face-" + name;
  if (options_.homeAssistant && people_) {
    // The person entities the broker still holds: those of people no
    // longer enrolled here are removed.
    b.subscriptions.push_back(options_.discoveryPrefix + "/binary_sensor/+/config");
    auto before = b.onRetained;
    b.onRetained = [this, before](const std::string& topic, const std::string& payload) {
      if (before) before(topic, payload);
      sweep(topic, payload);
    };
  }
  std::lock_guard<std::mutex> lock(mutex_);
  client_ = std::make_unique<MqttClient>(b);
  client_->publish(prefix_ + "/availability", "online", 1, true);
  if (options_.homeAssistant) {
    for (const auto& [topic, payload] : cameraDiscovery(*site_)) client_->publish(topic, payload, 1, true);
    if (people_) {
      for (const auto& [label, who] : *people_) publishPerson(label, who);
    }
  }
  publishHealth("running", json::object());
  publishPresent();
  keeper_ = std::thread([this] { keepPresence(); });
}

// finish() joins the keeper and the client's thread and builds strings: a
// failure there (std::system_error, std::bad_alloc) is logged, not thrown out
// of the destructor. A finish() cut short may leave the keeper running, which
// a std::thread destroyed unjoined would end the program over: it is stopped
// here (the client stops its own thread in its destructor).
MqttCameraEvents::~MqttCameraEvents() {
  try {
    finish();
  } catch (const std::exception& e) {
    logUnfinished(options_.broker.log, e.what());
  } catch (...) {
    logUnfinished(options_.broker.log, nullptr);
  }
  if (!keeper_.joinable()) return;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    keeper_.join();
  } catch (...) {
    logUnfinished(options_.broker.log, "the presence keeper did not stop");
  }
}

CameraEventSink::Delivery MqttCameraEvents::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return {};
    finished_ = true;
    // Nobody is in view of a camera that stops.
    present_.clear();
    publishPresent();
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  const MqttClient::Counts counts = client_->finish();
  Delivery d;
  d.waiting = counts.waiting + counts.dropped;
  d.dropped = counts.dropped;
  const MqttUrl url = parseMqttUrl(options_.broker.url);
  d.broker = url.host + ":" + std::to_string(url.port);
  return d;
}

// Called with mutex_ held.
void MqttCameraEvents::publishPerson(int label, const std::string& name) {
  const auto [topic, payload] = personDiscovery(*site_, label, name);
  client_->publish(topic, payload, 1, true);
}

// On the client's thread, for each retained person config on the broker.
void MqttCameraEvents::sweep(const std::string& topic, const std::string& payload) {
  if (payload.empty()) return;
  const std::optional<int> label = personLabelOfConfigTopic(*site_, topic);
  if (!label) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ || !people_ || people_->count(*label)) return;
  client_->publish(topic, "", 1, true);
}

void MqttCameraEvents::galleryChanged(const std::vector<std::pair<int, std::string>>& people) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  std::map<int, std::string> now;
  for (const auto& [label, name] : people) now[label] = name;
  const std::map<int, std::string> before = people_.value_or(std::map<int, std::string>{});
  people_ = now;
  if (options_.homeAssistant) {
    for (const auto& [label, name] : now) {
      const auto was = before.find(label);
      if (was == before.end() || was->second != name) publishPerson(label, name);
    }
    for (const auto& [label, name] : before) {
      if (!now.count(label)) client_->publish(personConfigTopic(*site_, label), "", 1, true);
    }
  }
  // What is retained names people as they are now: a new name, or nobody
  // for a person removed (their tracks are no longer a decision).
  for (auto& [track, who] : present_) {
    if (who.label < 0) continue;
    const auto is = now.find(who.label);
    if (is == now.end()) {
      seenSent_.erase(who.label);
      who = InView{};
    } else {
      who.name = is->second;
    }
  }
  if (lastNamedLabel_ >= 0) {
    const auto is = now.find(lastNamedLabel_);
    if (is == now.end()) {
      lastNamed_.clear();
      lastNamedLabel_ = -1;
    } else {
      lastNamed_ = is->second;
    }
  }
  if (snapshotLabel_ >= 0 && !now.count(snapshotLabel_)) {
    client_->publish(prefix_ + "/snapshot", "", 1, true);  // a removed person's face is not kept
    snapshotLabel_ = -2;
  }
  publishPresent();
}

// Called with mutex_ held.
void MqttCameraEvents::publishPresent() {
  json people = json::array();
  for (const auto& [track, who] : present_) {
    json p = {{"track", track}};
    p["name"] = who.name.empty() ? json(nullptr) : json(who.name);
    p["label"] = who.label >= 0 ? json(who.label) : json(nullptr);
    p["known"] = who.label >= 0;
    people.push_back(std::move(p));
  }
  const json message = {{"time", utcNow()},
                        {"camera", options_.camera},
                        {"count", present_.size()},
                        {"people", std::move(people)},
                        {"last_named", lastNamed_.empty() ? json(nullptr) : json(lastNamed_)}};
  client_->publish(prefix_ + "/present", message.dump(), 1, true);
}

// Called with mutex_ held.
void MqttCameraEvents::publishSeen(int label, int track) {
  const auto who = present_.find(track);
  if (who == present_.end()) return;
  const json message = {{"state", "ON"},
                        {"name", who->second.name},
                        {"label", label},
                        {"camera", options_.camera},
                        {"time", utcNow()},
                        {"similarity", rounded(who->second.similarity)},
                        {"picture", options_.snapshots ? json(faceImageEntityId(*site_)) : json(nullptr)}};
  client_->publish(personSeenTopic(*site_, label), message.dump(), 1, false);
  seenSent_[label] = std::chrono::steady_clock::now();
}

// Called with mutex_ held.
void MqttCameraEvents::publishAlert(const std::string& type, const std::string& attributes) {
  json message = objectOf(attributes);
  message["event_type"] = type;
  message["camera"] = options_.camera;
  message["time"] = utcNow();
  if (options_.snapshots && !message.contains("picture")) message["picture"] = faceImageEntityId(*site_);
  client_->publish(prefix_ + "/alerts", message.dump(), 1, false);
}

void MqttCameraEvents::health(const std::string& state, const std::string& details) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!finished_) publishHealth(state, objectOf(details));
}

// Called with mutex_ held: the one writer of the retained health message.
void MqttCameraEvents::publishHealth(const std::string& state, json details) {
  details["state"] = state;
  details["camera"] = options_.camera;
  details["time"] = utcNow();
  client_->publish(prefix_ + "/health", details.dump(), 1, true);
}

// Sightings again while a named person stays in view, so that Home
// Assistant's quiet period starts when they go, not when they came.
void MqttCameraEvents::keepPresence() {
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::milliseconds(std::max(1000, options_.quietSeconds * 1000 / 3));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + every;
    for (const auto& [track, who] : present_) {
      if (who.label < 0) continue;
      const auto sent = seenSent_.find(who.label);
      if (sent == seenSent_.end() || now - sent->second >= every) {
        publishSeen(who.label, track);
        continue;
      }
      next = std::min(next, sent->second + every);
    }
    wake_.wait_until(lock, next, [&] { return finished_; });
  }
}

void MqttCameraEvents::trackEvent(const zvehost::TrackEvent& e, const cv::Mat& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  zveout::Object message;
  message.add("time", utcNow()).add("camera", options_.camera);
  zveout::addTrackEvent(message, e, frame);
  client_->publish(prefix_ + "/events", message.text(), 1, false);

  switch (e.kind) {
    case zvehost::TrackEvent::Kind::kAppeared: present_[e.track] = InView{}; break;
    case zvehost::TrackEvent::Kind::kNamed: {
      InView& who = present_[e.track];
      // The decision: a stranger has no name here either.
      who.name = e.identity.known ? e.identity.name : std::string();
      who.label = e.identity.known ? e.identity.label : -1;
      who.similarity = e.identity.similarity;
      if (e.identity.known) {
        lastNamed_ = e.identity.name;
        lastNamedLabel_ = e.identity.label;
      }
      // The face first, so that what the sighting or the alert points to
      // is already there.
      if (options_.snapshots) {
        const std::vector<unsigned char> jpeg = faceJpeg(frame, e.box);
        if (!jpeg.empty()) {
          client_->publish(prefix_ + "/snapshot", std::string(jpeg.begin(), jpeg.end()), 1, true);
          snapshotLabel_ = who.label;
        }
      }
      if (e.identity.known) {
        publishSeen(e.identity.label, e.track);
      } else {
        const json details = {{"track", e.track}, {"similarity", rounded(e.identity.similarity)}};
        publishAlert("unknown", details.dump());
      }
      break;
    }
    case zvehost::TrackEvent::Kind::kLeft: present_.erase(e.track); break;
  }
  publishPresent();
}

void MqttCameraEvents::gap(double seconds, int attempts, bool reopened) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  const json message = {{"time", utcNow()},     {"camera", options_.camera},
                        {"event", "gap"},       {"seconds", std::round(seconds * 1000) / 1000},
                        {"attempts", attempts}, {"reopened", reopened}};
  client_->publish(prefix_ + "/events", message.dump(), 1, false);
  publishHealth(reopened ? "streaming" : "lost",
                {{"last_gap_seconds", std::round(seconds * 1000) / 1000}, {"attempts", attempts}});
}

void MqttCameraEvents::streaming(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  client_->publish(prefix_ + "/availability", on ? "online" : "offline", 1, true);
  // Back again, gap has told the health; away, it is being reopened.
  if (!on) publishHealth("reconnecting", json::object());
}

// "visitor" events carry the group and its count of sightings; the crop goes
// on the snapshot topic when snapshots are on.
void MqttCameraEvents::visitor(long long group, int count, bool newGroup, const std::string& jpeg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  const json message = {{"time", utcNow()},   {"camera", options_.camera},
                        {"event", "visitor"}, {"event_type", "visitor"},
                        {"group", group},     {"count", count},
                        {"new", newGroup}};
  client_->publish(prefix_ + "/events", message.dump(), 1, false);
  // The crop first, so that what the alert points to is already there.
  if (options_.snapshots && !jpeg.empty()) client_->publish(prefix_ + "/snapshot", jpeg, 1, true);
  const json details = {{"group", group}, {"count", count}, {"new", newGroup}};
  publishAlert("visitor", details.dump());
}

}  // namespace zvesite
