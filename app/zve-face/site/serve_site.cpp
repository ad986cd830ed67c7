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
  if (options_.gallerySync && options_.galleryKey.empty()) {
    throw MqttStartError(
        "--gallery-sync needs --gallery-key FILE: the site's key (64 hex digits, `openssl rand -hex 32`, in a file "
        "only its owner reads), the same on every board; without it any client of the broker could change every "
        "board's gallery");
  }
  if (!options_.galleryKey.empty() && !options_.gallerySync) {
    throw MqttStartError("--gallery-key is the key of --gallery-sync");
  }
  if (options_.gallerySync) {
    try {
      key_ = readSiteKey(options_.galleryKey, "--gallery-key");
    } catch (const zvehost::HostError& e) {
      throw MqttStartError(e.what());
    }
  }
  if (options_.site.mqtt.empty()) return;
#ifndef ZVE_FACE_WITH_MQTT
  throw MqttStartError("--mqtt: this zve-face was built without libmosquitto");
#else
  importer_ = std::thread([this] { run(); });
  MqttEventOptions m;
  m.broker.url = options_.site.mqtt;
  m.broker.caFile = options_.site.mqttCa;
  m.broker.passwordFile = options_.site.mqttPasswordFile;
  m.broker.log = log_;
  if (options_.gallerySync) {
    m.broker.subscriptions = {options_.galleryTopic};
    // Dropped unread: no bundle this board would take is larger.
    m.broker.maxPayload = sealedSize(kBundleLimit);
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
  // received() may be called until the client is gone, so this happens while mutex_ and pending_
  // still exist.
  events_.reset();
}

void ServeSite::trackEvents(const std::vector<zvehost::TrackEvent>& events, const cv::Mat& picture) {
  if (!events_) return;
  for (const zvehost::TrackEvent& e : events) events_->trackEvent(e, picture);
}

void ServeSite::cameraState(bool streaming, double gapSeconds, int attempts) {
  if (!events_) return;
  if (streaming) events_->gap(gapSeconds, attempts, true);
  events_->streaming(streaming);
}

// What the camera's sink retains follows the gallery (names, people removed).
void ServeSite::tellPeople() {
  if (!events_) return;
  if (auto people = enrolledPeople()) events_->galleryChanged(*people);
}

void ServeSite::changedHere() {
  tellPeople();
  if (!options_.gallerySync || client_ == nullptr) return;
  publishGallery();
}

void ServeSite::publishGallery() {
  Gallery g = readGallery();
  g.generation = nextGeneration();
  const std::string digest = peopleDigest(g);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    digest_ = digest;
  }
#ifdef ZVE_FACE_WITH_MQTT
  client_->publish(options_.galleryTopic, seal(bundleText(g), key_, topicContext(options_.galleryTopic)), 1, true);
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
  const std::string what = "the message on " + options_.galleryTopic;
  try {
    // Nothing of it is parsed before it authenticates.
    g = parseBundle(unseal(payload, key_, topicContext(options_.galleryTopic), what), what);
  } catch (const BundleError& e) {
    log_(std::string(e.what()) + "; this board keeps its own gallery");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (lastHeal_ != std::chrono::steady_clock::time_point() && now - lastHeal_ < std::chrono::seconds(30)) return;
      lastHeal_ = now;
      heal_ = true;
    }
    wake_.notify_all();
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
    wake_.wait(lock, [this] { return stopping_ || pending_ || heal_; });
    if (stopping_) return;
    if (heal_ && !pending_) {
      heal(lock);
    } else {
      importPending(lock);
    }
  }
}

// The topic holds a message refused here: this board's gallery goes over it.
void ServeSite::heal(std::unique_lock<std::mutex>& lock) {
  heal_ = false;
  lock.unlock();
  const bool done = runOnWorker_([this] {
    try {
      const Gallery g = readGallery();
      if (!g.people.empty() || !g.removed.empty()) publishGallery();
    } catch (const std::exception& e) {
      log_(std::string("the gallery was not published: ") + e.what());
    }
  });
  lock.lock();
  if (!done) {
    // The worker is busy or still loading: again shortly.
    heal_ = true;
    wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_ || pending_.has_value(); });
  }
}

// Imports the newest bundle received on the worker's thread.
void ServeSite::importPending(std::unique_lock<std::mutex>& lock) {
  Gallery g = std::move(*pending_);
  const std::string digest = pendingDigest_;
  pending_.reset();
  lock.unlock();
  std::string outcome;
  bool published = false;
  const auto job = [&] { importBundle(g, digest, outcome, published); };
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
    // Refused or imported, this bundle is not tried again (after a
    // publication, digest_ is already this board's merge).
    if (!published) digest_ = digest;
    ++imports_;
    lock.unlock();
    if (!outcome.empty()) {
      log_(outcome);
      tellPeople();
    }
    lock.lock();
  }
}

void ServeSite::importBundle(const Gallery& g, const std::string& digest, std::string& outcome, bool& published) {
  try {
    ImportOptions merge;
    merge.newLabels = true;
    merge.checkGeneration = true;
    const ImportResult r = importGallery(g, merge);
    if (r.changed) {
      outcome = "the site's gallery: " + std::to_string(r.people) + (r.people == 1 ? " person" : " people") + " (" +
                std::to_string(r.added) + " added, " + std::to_string(r.updated) + " updated, " +
                std::to_string(r.removed) + " removed)";
      for (const std::string& rename : r.renamed) outcome += "; renamed " + rename;
    }
    // This board holds more than the bundle (its own changes, or newer
    // ones): the site gets the merge. Else the bundle is the site's
    // gallery and this board's older one is not sent again.
    if (peopleDigest(readGallery()) != digest) {
      publishGallery();
      published = true;
    } else {
#ifdef ZVE_FACE_WITH_MQTT
      client_->forgetRetained(options_.galleryTopic);
#endif
    }
  } catch (const StaleBundle& e) {
    // An old bundle sent again: refused, and this board's newer one
    // goes over it.
    outcome = std::string("the site's gallery was not imported: ") + e.what();
    try {
      publishGallery();
      published = true;
    } catch (const std::exception& again) {
      outcome += std::string("; this board's gallery was not published: ") + again.what();
    }
  } catch (const std::exception& e) {
    outcome = std::string("the site's gallery was not imported: ") + e.what();
  }
}

}  // namespace zvesite
