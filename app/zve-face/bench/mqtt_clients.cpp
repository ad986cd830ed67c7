// The two MQTT client libraries Debian ships, measured the way zve-face
// uses one: connect to a local mosquitto, then publish event-sized JSON
// messages at QoS 1 with at most 20 unacknowledged, and time until the last
// acknowledgement. libmosquitto runs its network loop on a thread of its own
// (as MqttClient does); Eclipse Paho C through its asynchronous API.
//
//   bench_mqtt_clients [MESSAGES] [ROUNDS]     (defaults 20000 and 5)
//
// Starts /usr/sbin/mosquitto on a free loopback port itself.
#include <MQTTAsync.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInflight = 20;

const std::string kPayload =
    R"({"time":"2026-12-19T00:30:05.120Z","camera":"door","event":"named","track":12,"box":[148,56,276,241],)"
    R"("name":"Franck","known":true,"label":0,"similarity":0.9589,"probability":0.9646})";

// Outstanding messages, shared by a library's callbacks and the publisher.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  int outstanding = 0;
  int acknowledged = 0;
  bool connected = false;
  void acknowledge() {
    std::lock_guard<std::mutex> lock(mutex);
    --outstanding;
    ++acknowledged;
    changed.notify_all();
  }
  void take() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return outstanding < kInflight; });
    ++outstanding;
  }
  bool waitAll(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return acknowledged >= n; });
  }
  bool waitConnected() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return connected; });
  }
};

struct Result {
  double connectMs = 0;
  double seconds = 0;
  bool ok = false;
};

Result mosquittoRound(int port, int messages) {
  Result r;
  Window w;
  mosquitto* m = mosquitto_new(nullptr, true, &w);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
    auto* w = static_cast<Window*>(self);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->connected = rc == 0;
    w->changed.notify_all();
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) { static_cast<Window*>(self)->acknowledge(); });
  const auto start = Clock::now();
  const int rc = mosquitto_connect(m, "127.0.0.1", port, 30);
  if (rc != MOSQ_ERR_SUCCESS) std::fprintf(stderr, "libmosquitto: %s\n", mosquitto_strerror(rc));
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS || !w.waitConnected()) {
    mosquitto_destroy(m);
    return r;
  }
  r.connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    w.take();
    mosquitto_publish(m, nullptr, "bench/door/events", static_cast<int>(kPayload.size()), kPayload.data(), 1, false);
  }
  r.ok = w.waitAll(messages);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return r;
}

Result pahoRound(int port, int messages) {
  Result r;
  Window w;
  MQTTAsync client;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  if (MQTTAsync_create(&client, uri.c_str(), ("bench-paho-" + std::to_string(::getpid())).c_str(),
                       MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS) {
    return r;
  }
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.keepAliveInterval = 30;
  options.cleansession = 1;
  options.maxInflight = kInflight;
  options.context = &w;
  options.onSuccess = [](void* self, MQTTAsync_successData*) {
    auto* w = static_cast<Window*>(self);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->connected = true;
    w->changed.notify_all();
  };
  const auto start = Clock::now();
  if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS || !w.waitConnected()) {
    MQTTAsync_destroy(&client);
    return r;
  }
  r.connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    w.take();
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(kPayload.data());
    message.payloadlen = static_cast<int>(kPayload.size());
    message.qos = 1;
    MQTTAsync_responseOptions sent = MQTTAsync_responseOptions_initializer;
    sent.context = &w;
    sent.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<Window*>(self)->acknowledge(); };
    MQTTAsync_sendMessage(client, "bench/door/events", &message, &sent);
  }
  r.ok = w.waitAll(messages);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  MQTTAsync_disconnectOptions bye = MQTTAsync_disconnectOptions_initializer;
  MQTTAsync_disconnect(client, &bye);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MQTTAsync_destroy(&client);
  return r;
}

void report(const char* name, std::vector<Result> rounds, int messages) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
  const Result& median = rounds[rounds.size() / 2];
  bool ok = true;
  for (const Result& r : rounds) ok = ok && r.ok;
  std::printf("%-12s %s  connect %.2f ms  %d QoS 1 messages in %.3f s (median of %zu): %.0f messages/s\n", name,
              ok ? "ok    " : "FAILED", median.connectMs, messages, median.seconds, rounds.size(),
              messages / median.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int port = freePort();
  const std::string config = "/tmp/bench_mqtt_" + std::to_string(::getpid()) + ".conf";
  std::FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n", port);
  std::fclose(f);
  const pid_t broker = ::fork();
  if (broker == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the broker listens.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mosquitto_lib_init();
  std::vector<Result> mosq, paho;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so that both see the same machine
    mosq.push_back(mosquittoRound(port, messages));
    paho.push_back(pahoRound(port, messages));
  }
  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  char label[32];
  std::snprintf(label, sizeof label, "mosquitto %d.%d.%d", major, minor, revision);
  report(label, mosq, messages);
  report("paho-c", paho, messages);
  mosquitto_lib_cleanup();
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  std::remove(config.c_str());
  return 0;
}
