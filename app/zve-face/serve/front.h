// The server's front: one thread that accepts connections, reads every
// request, head and body, and writes every answer, without blocking. The
// HTTP threads (cpp-httplib parses, routes and answers) get only complete
// requests, from memory, and write their answers into memory, so a slow or
// silent client holds a connection slot and its bytes, never a thread, and
// a small answer (health) never waits behind a large one being sent. What a
// client may hold is bounded:
// - connections: in all and per client address;
// - time: the head must be complete within headTimeout; the body must keep
//   coming (bodyIdle), at minBodyRate once bodyGrace has passed, and end
//   within bodyTotal; an answer must keep being taken (writeTimeout), at
//   minBodyRate once writeTimeout has passed; an idle kept-alive connection
//   is closed after keepAlive;
// - memory: the bodies of all requests not yet answered share bodyBudget,
//   one address at most bodyPerAddress of it; a body is reserved only for a
//   request that passed the screen, to a call that takes a body; a request
//   that finds the budget spent is answered 503 at once. Answers waiting to
//   be sent: at most sendPerAddress for one address and sendBudget in all
//   before further requests (but health and the page) are answered 503.
// Refusals (checkHead, screenCaller, the limits) are answered by the front
// itself as soon as the head says so, before any body is read, and the
// connection is then closed.
#ifndef ZVE_FACE_SERVE_FRONT_H
#define ZVE_FACE_SERVE_FRONT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "serve/request_check.h"

namespace zveserve {

// httplib's server with its request processing open to the front: the
// front gives it one complete request at a time, in memory.
class HttpCore : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

struct FrontLimits {
  HeadLimits head;
  size_t maxConnections = 128;
  size_t perAddress = 16;
  unsigned long long bodyBudget = 64ull << 20;
  unsigned long long bodyPerAddress = 16ull << 20;
  unsigned long long sendBudget = 64ull << 20;
  unsigned long long sendPerAddress = 16ull << 20;
  unsigned long long minBodyRate = 16 << 10;  // bytes per second
  std::chrono::milliseconds bodyGrace{3000};
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds bodyIdle{5000};
  std::chrono::milliseconds bodyTotal{60000};
  std::chrono::milliseconds keepAlive{5000};
  std::chrono::milliseconds writeTimeout{10000};
};

class Front {
 public:
  // threads: the HTTP threads that run http's handlers.
  Front(HttpCore& http, CallerPolicy policy, FrontLimits limits, size_t threads);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds and listens on address:port (0: any free port); returns the port.
  // Throws HostError when the address cannot be bound.
  int listen(const std::string& address, int port);
  // Starts the front thread; onFailure is called from it if it must stop
  // (a poll failure).
  void start(std::function<void()> onFailure);
  // Stops accepting, lets the requests being answered finish, closes every
  // connection.
  void stop();

  // Connections open now (for the tests' and health's view).
  size_t connections() const { return open_.load(); }

 private:
  struct Connection;
  struct Done {
    int id;
    bool keep;
    std::string answer;
  };

  void loop();
  void acceptAll();
  void readFrom(Connection& c);
  void writeTo(Connection& c);
  void finishAnswer(Connection& c);
  void advance(Connection& c);
  void dispatch(Connection& c, size_t end);
  void refuse(Connection& c, int status, const std::string& message);
  void sendSmall(int fd, int status, const std::string& message, const std::string& extraHeaders);
  void close(int id);
  void takeDone();
  bool reserve(Connection& c, unsigned long long total);
  void release(Connection& c);
  void wake();

  HttpCore& http_;
  const CallerPolicy policy_;
  const FrontLimits limits_;
  const size_t threads_;
  std::unique_ptr<httplib::TaskQueue> pool_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::map<int, std::unique_ptr<Connection>> connections_;  // by id; the front thread's own
  std::map<std::string, size_t> perAddress_;
  unsigned long long reserved_ = 0;                       // body bytes held, front thread only
  std::map<std::string, unsigned long long> reservedBy_;  // by address
  unsigned long long unsent_ = 0;                         // answer bytes not yet sent
  std::map<std::string, unsigned long long> unsentBy_;    // by address
  int nextId_ = 1;
  std::mutex doneMutex_;
  std::vector<Done> done_;  // requests the HTTP threads finished
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::function<void()> onFailure_;
  std::thread thread_;
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_FRONT_H
