#include "site/serve_site.h"

#include <chrono>

namespace zvesite {

ServeSite::ServeSite(ServeSiteOptions options, std::function<bool(const std::function<void()>&)> runOnWorker,
                     std::function<void(const std::string&)> log)
    : options_(std::move(options)), runOnWorker_(std::move(runOnWorker)), log_(std::move(log)) {
  if (options_.gallerySync && options_.site.mqtt.empty()) {
    throw MqttStartError("--gallery-sync keeps the gallery in step through the broker: it needs --mqtt URL");
  }
  if (options_.galleryTopic.empty() || options_.galleryTopic.find_first_of("#+") != std::string::npos) {
    throw MqttStartError("--gallery-topic '" + options_.galleryTopic + "' is not a topic (no '+' or '#')");
  }
  if (options_.site.mqtt.empty()) return;
#ifndef ZVE_FACE_WITH_MQTT
  throw MqttStartError("--mqtt: this zve-face was built without libmosquitto");
#else
  importer_ = std::thread([this] { run(); });
  MqttEventOptions m;
  m.broker.url = options_.site.mqtt;
  m.broker.caFile = options_.site.mqttCa;
  m.broker.log = log_;
  if (options_.gallerySync) {
    m.broker.subscriptions = {options_.galleryTopic};
    m.broker.onMessage = [this](const std::string& topic, const std::string& payload) {
      if (topic == options_.galleryTopic) received(payload);
    };
  }
  m.camera = options_.site.cameraName;
  m.prefix = options_.site.mqttPrefix;
  m.homeAssistant = options_.site.discovery;
  m.snapshots = options_.site.snapshots;
  m.quietSeconds = static_cast<int>(options_.site.quiet);
  m.people = enrolledPeople();
  try {
    auto events = std::make_unique<MqttCameraEvents>(std::move(m));
    client_ = &events->client();
    events_ = std::move(events);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    importer_.join();
    throw;
  }
#endif
}

ServeSite::~ServeSite() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (importer_.joinable()) importer_.join();
  events_.reset();
}

void ServeSite::trackEvents(const std::vector<zvehost::TrackEvent>& events, const cv::Mat& picture) {
  if (!events_) return;
  for (const zvehost::TrackEvent& e : events) events_->trackEvent(e, picture);
}

// What the camera's sink retains follows the gallery (names, people removed).
void ServeSite::tellPeople() {
  if (!events_) return;
  if (auto people = enrolledPeople()) events_->galleryChanged(*people);
}

void ServeSite::changedHere() {
  tellPeople();
  if (!options_.gallerySync || client_ == nullptr) return;
  const Gallery g = readGallery();
  const std::string digest = peopleDigest(g);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    digest_ = digest;
  }
#ifdef ZVE_FACE_WITH_MQTT
  client_->publish(options_.galleryTopic, bundleText(g), 1, true);
#endif
}

long long ServeSite::imports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return imports_;
}

// On the broker's thread: only parsing here, the import is the importer's.
void ServeSite::received(const std::string& payload) {
  if (payload.empty()) return;  // a cleared retained message
  Gallery g;
  try {
    g = parseBundle(payload, "the site's gallery on " + options_.galleryTopic);
  } catch (const BundleError& e) {
    log_(std::string(e.what()) + "; this board keeps its own");
    return;
  }
  const std::string digest = peopleDigest(g);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (digest == digest_) return;  // our own, or one we have
    pending_ = std::move(g);
    pendingDigest_ = digest;
  }
  wake_.notify_all();
}

void ServeSite::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    Gallery g = std::move(*pending_);
    const std::string digest = pendingDigest_;
    pending_.reset();
    lock.unlock();
    std::string outcome;
    const auto job = [&] {
      try {
        ImportOptions replace;
        replace.replace = true;
        const ImportResult r = importGallery(g, replace);
        if (!r.changed) return;  // already in step: nothing to say
        outcome = "the site's gallery: " + std::to_string(r.people) + (r.people == 1 ? " person" : " people") + " (" +
                  std::to_string(r.added) + " added, " + std::to_string(r.updated) + " updated, " +
                  std::to_string(r.removed) + " removed)";
      } catch (const std::exception& e) {
        outcome = std::string("the site's gallery was not imported: ") + e.what();
      }
    };
    // A full queue: again shortly, unless a newer bundle came meanwhile.
    bool done = runOnWorker_(job);
    while (!done) {
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
      const bool give_up = stopping_ || pending_.has_value();
      lock.unlock();
      if (give_up) break;
      done = runOnWorker_(job);
    }
    lock.lock();
    if (done) {
      // Refused or imported, this bundle is not tried again.
      digest_ = digest;
      ++imports_;
      lock.unlock();
      if (!outcome.empty()) {
        log_(outcome);
        tellPeople();
      }
      lock.lock();
    }
  }
}

}  // namespace zvesite
