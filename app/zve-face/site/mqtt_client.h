// A connection to an MQTT broker (libmosquitto) that a camera host keeps for
// its whole run: one thread of its own does all the network work, so that
// publishing never blocks recognition. Messages wait in a bounded queue
// while the broker is away (the oldest dropped first); retained state is kept
// per topic and sent again after each reconnection.
#ifndef ZVE_FACE_SITE_MQTT_CLIENT_H
#define ZVE_FACE_SITE_MQTT_CLIENT_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "site/url.h"

namespace zvesite {

struct MqttOptions {
  std::string url;
  // A file holding the password (readPrivateFile; one line) for the user of
  // the URL, which then has no password of its own.
  std::string passwordFile;
  std::string caFile;    // mqtts: the CA certificates to verify the broker with (else the system's)
  std::string clientId;  // "" : libmosquitto makes one
  // The last will: published by the broker when the connection dies
  // without a goodbye; cleared by nothing (a new connection sets it again).
  std::string willTopic, willPayload;
  bool willRetain = true;
  // What is sent retained on a clean close (e.g. "offline" on availability).
  std::string goodbyeTopic, goodbyePayload;
  std::size_t queueLimit = 1000;  // messages waiting while disconnected
  // Reconnection: the first pause, doubled after each failure up to the longest.
  double firstPause = 0.5;
  double longestPause = 30.0;
  int keepAlive = 10;  // seconds; the will is published after 1.5 times this without traffic
  // How long the constructor waits for the first connection before going on
  // (then in the background).
  double startWait = 5.0;
  // Topics subscribed on each connection; onMessage runs on the client's thread.
  std::vector<std::string> subscriptions;
  std::function<void(const std::string& topic, const std::string& payload)> onMessage;
  // Messages received larger than this (bytes; 0: no limit) are dropped
  // before onMessage, with one log line each.
  std::size_t maxPayload = 0;
  // Also called (on the client's thread) for the messages the broker held
  // retained and hands over on subscribing: what was there before.
  std::function<void(const std::string& topic, const std::string& payload)> onRetained;
  // One-line messages about the connection (stderr by default).
  std::function<void(const std::string&)> log;
};

class MqttClient {
 public:
  // Parses the URL and connects, waiting up to options.startWait. Throws
  // MqttStartError for a bad URL, a refused login or a certificate that does
  // not verify; a broker that does not answer is logged once and tried again
  // in the background.
  explicit MqttClient(MqttOptions options);
  // Sends the goodbye, waits briefly for queued messages, disconnects.
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Queues a message; returns at once. Thread-safe. Messages go out in the
  // order they were queued. A retained message is also remembered per topic
  // (the newest wins) and sent first on every new connection, so a queued
  // one that is out of date by then is not sent again.
  void publish(const std::string& topic, const std::string& payload, int qos, bool retain);

  // Forgets the retained message of a topic (it is not sent again on a new
  // connection); one already queued still goes out.
  void forgetRetained(const std::string& topic);

  struct Counts {
    long long sent = 0;      // handed to the broker (QoS 1: acknowledged)
    long long dropped = 0;   // oldest messages dropped from a full queue
    long long connects = 0;  // successful connections
    long long waiting = 0;   // queued and not handed over yet, or handed over and not acknowledged
    bool connected = false;
  };
  Counts counts() const;

  // What the destructor does, at a moment of the caller's choosing; returns
  // the counts as they stand then (waiting: what never reached the broker).
  // Publishing after it queues nothing.
  Counts finish();

 private:
  struct Message {
    std::string topic, payload;
    int qos;
    bool retain;
    unsigned long long seq;
  };
  // The constructor's steps.
  void readPassword();
  void configure();
  void setCallbacks();
  void awaitStart();

  // The client's thread: run() loops over the steps below, with mutex_ held
  // (each lets go of it around the network calls).
  struct Loop;  // what only that thread keeps between passes
  void run();
  bool stopDue(Loop& loop) const;
  void connect(Loop& loop, std::unique_lock<std::mutex>& lock);
  void connectionFailed(Loop& loop, const std::string& why, bool fatalAtStart);
  void serveConnection(Loop& loop, std::unique_lock<std::mutex>& lock);
  void sendQueued();
  bool sendNow(const Message& m);
  void exchange(Loop& loop, std::unique_lock<std::mutex>& lock);
  void closeConnection(std::unique_lock<std::mutex>& lock);
  void log(const std::string& line) const;

  MqttOptions options_;
  MqttUrl url_;
  struct Handle;
  std::unique_ptr<Handle> handle_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  std::map<std::string, Message> retained_;
  std::vector<std::string> retainedDirty_;             // retained topics to send first on this connection
  std::map<std::string, unsigned long long> sentSeq_;  // the newest retained message sent, per topic, this connection
  unsigned long long seq_ = 0;
  Counts counts_;
  bool stopping_ = false;
  bool finished_ = false;
  // Start-up outcome, for the constructor.
  enum class Start { kWaiting, kConnected, kFatal, kAway } start_ = Start::kWaiting;
  std::string startProblem_;
  std::thread thread_;
};

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_MQTT_CLIENT_H
