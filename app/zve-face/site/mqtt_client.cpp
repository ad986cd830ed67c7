#include "site/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace zvesite {

namespace {

using Clock = std::chrono::steady_clock;

// mosquitto_lib_init is not thread-safe, so clients made at the same time must not both run it.
std::once_flag gLibraryInit;

// QoS 1 messages handed over and not yet acknowledged, at most.
constexpr int kMaxInflight = 20;

// The MQTT 3.1.1 CONNACK codes that no retry will mend.
bool loginRefused(int code) { return code == 4 || code == 5; }

// OpenSSL's words for a failed handshake, with what to do about it.
std::string tlsProblem(const std::string& detail, const std::string& caFile) {
  // An empty detail, meaning the log gave no reason, is reported as a certificate problem too;
  // another OpenSSL error is quoted in full.
  std::string why = detail.find("certificate verify failed") != std::string::npos || detail.empty()
                        ? "the broker's TLS certificate does not verify"
                        : "the TLS connection failed (" + detail + ")";
  why += caFile.empty() ? " against the system's CA certificates (give the broker's CA with --mqtt-ca FILE)"
                        : " against " + caFile;
  return why;
}

}  // namespace

// Connection state shared by run() and the callbacks under mutex_. Defining it here keeps
// mosquitto.h out of the header.
struct MqttClient::Handle {
  mosquitto* mosq = nullptr;
  bool socket = false;     // a connection is open or being opened
  bool connected = false;  // the broker accepted it (CONNACK 0)
  int connack = -1;        // the last CONNACK code, -1 before one
  bool everConnected = false;
  bool awayLogged = false;  // "the broker is away" said once per outage
  int inflight = 0;         // QoS 1 messages handed over and not yet acknowledged
  // counts_.dropped when the outage began; the difference at reconnection is what this outage
  // cost.
  long long droppedAtLoss = 0;
  bool tlsFailed = false;  // the log said the certificate did not verify
  std::string tlsDetail;
  // Also frees the client when the constructor throws, since handle_ is a complete member by then.
  ~Handle() {
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }
};

MqttClient::MqttClient(MqttOptions options) : options_(std::move(options)), handle_(new Handle) {
  url_ = parseMqttUrl(options_.url);
  readPassword();
  if (options_.queueLimit == 0) options_.queueLimit = 1;
  std::call_once(gLibraryInit, [] { mosquitto_lib_init(); });
  configure();
  setCallbacks();
  thread_ = std::thread([this] { run(); });
  awaitStart();
}

// --mqtt-password-file: the password of the URL's user, without the line end.
void MqttClient::readPassword() {
  if (options_.passwordFile.empty()) return;
  if (url_.user.empty() || url_.hasPassword) {
    throw MqttStartError(
        "--mqtt-password-file is the password of the URL's user: give mqtt://USER@host, "
        "without a password in the URL");
  }
  try {
    url_.password = readPrivateFile(options_.passwordFile, "--mqtt-password-file");
  } catch (const std::exception& e) {
    throw MqttStartError(e.what());
  }
  while (!url_.password.empty() && (url_.password.back() == '\n' || url_.password.back() == '\r')) {
    url_.password.pop_back();
  }
  url_.hasPassword = true;
}

// The libmosquitto client: protocol, login, last will and TLS.
void MqttClient::configure() {
  Handle& h = *handle_;
  h.mosq = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this);
  if (h.mosq == nullptr) throw MqttStartError("--mqtt: cannot make an MQTT client (out of memory)");
  mosquitto_int_option(h.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!url_.user.empty()) {
    mosquitto_username_pw_set(h.mosq, url_.user.c_str(), url_.hasPassword ? url_.password.c_str() : nullptr);
  }
  if (!options_.willTopic.empty()) {
    mosquitto_will_set(h.mosq, options_.willTopic.c_str(), static_cast<int>(options_.willPayload.size()),
                       options_.willPayload.data(), 1, options_.willRetain);
  }
  if (url_.tls) {
    const bool own = !options_.caFile.empty();
    const int rc = mosquitto_tls_set(h.mosq, own ? options_.caFile.c_str() : nullptr, own ? nullptr : "/etc/ssl/certs",
                                     nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw MqttStartError("--mqtt-ca " + options_.caFile + ": cannot be used (" + mosquitto_strerror(rc) + ")");
    }
    mosquitto_tls_opts_set(h.mosq, 1, nullptr, nullptr);  // verify the broker's certificate
    mosquitto_tls_insecure_set(h.mosq, false);            // and that it names the host
  } else if (!options_.caFile.empty()) {
    throw MqttStartError("--mqtt-ca is for mqtts:// brokers; " + withoutCredentials(options_.url) + " is mqtt://");
  }
}

// What libmosquitto reports, on the client's thread (inside mosquitto_loop).
void MqttClient::setCallbacks() {
  mosquitto* mosq = handle_->mosq;
  mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    Handle& h = *c->handle_;
    h.connack = rc;
    if (rc != 0) return;
    h.connected = true;
    h.everConnected = true;
    h.inflight = 0;
    ++c->counts_.connects;
    c->counts_.connected = true;
    c->retainedDirty_.clear();
    c->sentSeq_.clear();
    for (const auto& [topic, m] : c->retained_) c->retainedDirty_.push_back(topic);
    if (c->start_ == Start::kWaiting || c->start_ == Start::kAway) c->start_ = Start::kConnected;
    c->changed_.notify_all();
  });
  mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* self, int) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->handle_->connected = false;
    c->counts_.connected = false;
  });
  mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->handle_->inflight = std::max(0, c->handle_->inflight - 1);
    ++c->counts_.sent;
    c->changed_.notify_all();
  });
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(self);
    if (m == nullptr || m->topic == nullptr) return;
    if (c->options_.maxPayload > 0 && static_cast<size_t>(std::max(0, m->payloadlen)) > c->options_.maxPayload) {
      c->log("a message of " + std::to_string(m->payloadlen) + " bytes on " + m->topic + " is over the limit of " +
             std::to_string(c->options_.maxPayload) + " bytes: dropped unread");
      return;
    }
    const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(std::max(0, m->payloadlen)));
    if (c->options_.onMessage) c->options_.onMessage(m->topic, payload);
    if (m->retain && c->options_.onRetained) c->options_.onRetained(m->topic, payload);
  });
  // OpenSSL's reason for a failed handshake comes only through the log.
  mosquitto_log_callback_set(mosq, [](mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* c = static_cast<MqttClient*>(self);
    const std::string line = text;
    if (line.find("certificate verify failed") != std::string::npos ||
        line.find("OpenSSL Error") != std::string::npos) {
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->handle_->tlsFailed = true;
      if (c->handle_->tlsDetail.empty()) c->handle_->tlsDetail = line;
    }
  });
}

// Up to startWait for the first connection: a fatal start throws, a broker
// away is said once and tried again in the background.
void MqttClient::awaitStart() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(options_.startWait),
                    [this] { return start_ != Start::kWaiting; });
  if (start_ == Start::kFatal) {
    stopping_ = true;
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    throw MqttStartError(startProblem_);
  }
  if (start_ != Start::kConnected) {
    const std::string why = start_ == Start::kWaiting ? "no answer yet" : startProblem_;
    start_ = Start::kAway;
    lock.unlock();
    log("MQTT broker " + url_.host + ":" + std::to_string(url_.port) + ": " + why +
        "; recognition goes on, events wait (at most " + std::to_string(options_.queueLimit) +
        ", the oldest dropped first) until it answers");
  }
}

MqttClient::~MqttClient() { finish(); }

MqttClient::Counts MqttClient::finish() {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = !finished_;
  }
  if (first && !options_.goodbyeTopic.empty()) publish(options_.goodbyeTopic, options_.goodbyePayload, 1, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    finished_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  return counts();
}

void MqttClient::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::cerr << "zve-face: " << line << std::endl;
  }
}

void MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    Message m{topic, payload, qos, retain, ++seq_};
    if (retain) retained_[topic] = m;
    if (queue_.size() >= options_.queueLimit) {
      queue_.pop_front();
      ++counts_.dropped;
    }
    queue_.push_back(std::move(m));
  }
  changed_.notify_all();
}

void MqttClient::forgetRetained(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  retained_.erase(topic);
  retainedDirty_.erase(std::remove(retainedDirty_.begin(), retainedDirty_.end(), topic), retainedDirty_.end());
}

MqttClient::Counts MqttClient::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts c = counts_;
  // A queued retained message that a newer one of its topic replaced is
  // not waiting: the newer one is.
  c.waiting = handle_->inflight;
  for (const Message& m : queue_) {
    const auto sent = sentSeq_.find(m.topic);
    const auto newest = retained_.find(m.topic);
    const bool stale = m.retain && ((sent != sentSeq_.end() && sent->second >= m.seq) ||
                                    (newest != retained_.end() && newest->second.seq > m.seq));
    if (!stale) ++c.waiting;
  }
  return c;
}

struct MqttClient::Loop {
  double pause = 0;  // before the next attempt after a failure
  Clock::time_point nextAttempt;
  Clock::time_point attemptStarted;
  Clock::time_point stopDeadline;  // set once stopping
  bool subscribed = false;         // on this connection
};

void MqttClient::run() {
  Loop loop;
  loop.pause = options_.firstPause;
  loop.nextAttempt = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopDue(loop)) break;
    if (!handle_->socket) {
      if (stopping_) break;
      connect(loop, lock);
      continue;
    }
    if (handle_->connected) serveConnection(loop, lock);
    exchange(loop, lock);
  }
  closeConnection(lock);
}

// Stopping ends the loop once the queue is out, the connection is gone, or
// after 2 s.
bool MqttClient::stopDue(Loop& loop) const {
  if (!stopping_) return false;
  const Handle& h = *handle_;
  if (loop.stopDeadline == Clock::time_point()) loop.stopDeadline = Clock::now() + std::chrono::seconds(2);
  const bool drained = queue_.empty() && retainedDirty_.empty() && h.inflight == 0;
  return !h.connected || drained || Clock::now() > loop.stopDeadline;
}

// Opens a connection once the pause after the last failure is over.
void MqttClient::connect(Loop& loop, std::unique_lock<std::mutex>& lock) {
  Handle& h = *handle_;
  if (Clock::now() < loop.nextAttempt) {
    changed_.wait_until(lock, loop.nextAttempt, [this] { return stopping_; });
    return;
  }
  h.connack = -1;
  h.tlsFailed = false;
  lock.unlock();
  const int rc = mosquitto_connect_async(h.mosq, url_.host.c_str(), url_.port, options_.keepAlive);
  lock.lock();
  if (rc == MOSQ_ERR_SUCCESS) {
    h.socket = true;
    loop.attemptStarted = Clock::now();
  } else if (rc == MOSQ_ERR_TLS || h.tlsFailed) {
    connectionFailed(loop, tlsProblem(h.tlsDetail, options_.caFile), true);
  } else {
    connectionFailed(loop, std::string("cannot connect (") + mosquitto_strerror(rc) + ")", false);
  }
}

// What follows a failed or lost connection: at start a refused login or a
// certificate that does not verify ends it; otherwise one line per outage
// and the next attempt after a growing pause.
void MqttClient::connectionFailed(Loop& loop, const std::string& why, bool fatalAtStart) {
  Handle& h = *handle_;
  h.socket = false;
  h.connected = false;
  counts_.connected = false;
  loop.subscribed = false;
  if (fatalAtStart && !h.everConnected && start_ != Start::kConnected) {
    start_ = Start::kFatal;
    startProblem_ = "--mqtt " + withoutCredentials(options_.url) + ": " + why;
    changed_.notify_all();
    return;
  }
  if (start_ == Start::kWaiting) {
    // The constructor says it, with the reason.
    start_ = Start::kAway;
    startProblem_ = why;
    h.awayLogged = true;
    h.droppedAtLoss = counts_.dropped;
    changed_.notify_all();
  } else if (!h.awayLogged) {
    h.awayLogged = true;
    h.droppedAtLoss = counts_.dropped;
    std::string line = "MQTT broker " + url_.host + ":" + std::to_string(url_.port) + ": " + why;
    if (h.everConnected) {
      line += "; recognition goes on, up to " + std::to_string(options_.queueLimit) +
              " events wait (the oldest dropped first) while it reconnects";
    }
    mutex_.unlock();
    log(line);
    mutex_.lock();
  }
  loop.nextAttempt =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(loop.pause));
  loop.pause = std::min(loop.pause * 2, options_.longestPause);
}

// On an accepted connection: says the broker is back, subscribes once, and
// hands over what waits.
void MqttClient::serveConnection(Loop& loop, std::unique_lock<std::mutex>& lock) {
  Handle& h = *handle_;
  if (h.awayLogged) {
    h.awayLogged = false;
    const long long lost = counts_.dropped - h.droppedAtLoss;
    lock.unlock();
    log("MQTT broker " + url_.host + ":" + std::to_string(url_.port) + " is back" +
        (lost > 0 ? "; " + std::to_string(lost) + " queued events were dropped meanwhile" : std::string()));
    lock.lock();
  }
  loop.pause = options_.firstPause;
  if (!loop.subscribed) {
    loop.subscribed = true;
    for (const std::string& topic : options_.subscriptions) {
      mosquitto_subscribe(h.mosq, nullptr, topic.c_str(), 1);
    }
  }
  sendQueued();
}

// After a reconnection the retained state first (it is what a newcomer
// reads), then the queue in order; at most kMaxInflight unacknowledged.
void MqttClient::sendQueued() {
  const Handle& h = *handle_;
  while (!retainedDirty_.empty() && h.inflight < kMaxInflight) {
    if (!sendNow(retained_[retainedDirty_.front()])) break;
    retainedDirty_.erase(retainedDirty_.begin());
  }
  while (retainedDirty_.empty() && !queue_.empty() && h.inflight < kMaxInflight) {
    const Message& m = queue_.front();
    const auto kept = retained_.find(m.topic);
    const bool stale =
        m.retain && (sentSeq_[m.topic] >= m.seq || (kept != retained_.end() && kept->second.seq > m.seq));
    if (!stale && !sendNow(m)) break;
    queue_.pop_front();
  }
}

// Hands one message to libmosquitto; false when it does not take it.
bool MqttClient::sendNow(const Message& m) {
  Handle& h = *handle_;
  if (mosquitto_publish(h.mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(), m.qos,
                        m.retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  if (m.qos > 0) ++h.inflight;
  else ++counts_.sent;
  if (m.retain) sentSeq_[m.topic] = m.seq;
  return true;
}

// One pass of the network (up to 50 ms), then what it said: a refusal, a
// lost connection, or no answer within 10 s.
void MqttClient::exchange(Loop& loop, std::unique_lock<std::mutex>& lock) {
  Handle& h = *handle_;
  const bool wasConnected = h.connected;
  lock.unlock();
  const int rc = mosquitto_loop(h.mosq, 50, 1);
  lock.lock();
  if (h.connack > 0) {
    const std::string why = std::string(loginRefused(h.connack) ? "the broker refused the login: "
                                                                : "the broker refused the connection: ") +
                            mosquitto_connack_string(h.connack);
    lock.unlock();
    mosquitto_disconnect(h.mosq);
    lock.lock();
    connectionFailed(loop, why, loginRefused(h.connack));
    return;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_TLS || h.tlsFailed) {
      connectionFailed(loop, tlsProblem(h.tlsDetail, options_.caFile), true);
    } else {
      connectionFailed(loop,
                       wasConnected ? (rc == MOSQ_ERR_CONN_LOST
                                           ? std::string("the connection was lost")
                                           : std::string("the connection was lost (") + mosquitto_strerror(rc) + ")")
                                    : std::string("cannot connect (") + mosquitto_strerror(rc) + ")",
                       false);
    }
    return;
  }
  if (!h.connected && Clock::now() - loop.attemptStarted > std::chrono::seconds(10)) {
    lock.unlock();
    mosquitto_disconnect(h.mosq);
    lock.lock();
    connectionFailed(loop, "no answer within 10 s", false);
  }
}

// The end of the thread: a goodbye to the broker if still connected.
void MqttClient::closeConnection(std::unique_lock<std::mutex>& lock) {
  Handle& h = *handle_;
  if (h.socket) {
    lock.unlock();
    mosquitto_disconnect(h.mosq);
    mosquitto_loop(h.mosq, 100, 1);
    lock.lock();
  }
  h.socket = false;
  h.connected = false;
  counts_.connected = false;
}

}  // namespace zvesite
