#include "serve/front.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "host/files.h"

namespace zveserve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
// A refused request's connection is read (and what comes thrown away) a
// moment longer, so that the answer reaches a client still sending instead
// of being lost to the reset a close with unread bytes causes.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kDrainBytes = 1 << 20;  // beyond the upload limit
// Refused connections beyond the limit are still told why, up to this many.
constexpr size_t kSpareConnections = 32;

std::pair<std::string, int> addressOf(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {"", 0};
  }
  return {host, std::atoi(port)};
}

// One complete request, in memory, for httplib to read; its answer is
// written into memory too, for the front to send.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, std::string remote, int remotePort, std::string local, int localPort)
      : fd_(fd),
        data_(std::move(request)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        remotePort_(remotePort),
        localPort_(localPort) {}

  bool is_readable() const override { return pos_ < data_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    answer_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  bool consumed() const { return pos_ == data_.size(); }
  std::string takeAnswer() { return std::move(answer_); }

 private:
  int fd_;
  std::string data_;
  size_t pos_ = 0;
  std::string remote_, local_;
  int remotePort_, localPort_;
  std::string answer_;
};

}  // namespace

struct Front::Connection {
  // kBusy: with an HTTP thread; kSend: its answer being sent.
  enum class State { kHead, kBody, kBusy, kSend, kDrain };
  int id = 0;
  int fd = -1;
  std::string address, local;
  int port = 0, localPort = 0;
  bool counted = false;  // in perAddress_
  State state = State::kHead;
  bool started = false;  // a byte of the current request has come
  std::string buffer;
  RequestHead head;
  std::optional<ChunkedBody> chunked;
  unsigned long long reserved = 0;
  Clock::time_point deadline, idle, bodyStart;
  size_t drained = 0;
  std::string answer;  // kSend: the answer, and how much of it went
  size_t sent = 0;
  bool keepAfter = false;
};

Front::Front(HttpCore& http, CallerPolicy policy, FrontLimits limits, size_t threads)
    : http_(http), policy_(std::move(policy)), limits_(limits), threads_(threads) {
  if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) throw zvehost::HostError("cannot make the server's wake pipe");
}

Front::~Front() {
  stop();
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

int Front::listen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
  for (addrinfo* a = found; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listenFd_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);
  if (listenFd_ < 0) {
    throw zvehost::HostError("cannot listen on " + address + ":" + std::to_string(port) +
                             " (in use, or not an address of this machine)");
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return addressOf(ss).second;
}

void Front::start(std::function<void()> onFailure) {
  onFailure_ = std::move(onFailure);
  pool_ = std::make_unique<httplib::ThreadPool>(threads_);
  thread_ = std::thread([this] { loop(); });
}

void Front::stop() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (pool_) pool_->shutdown();  // the requests being answered finish
  pool_.reset();
  for (auto& [id, c] : connections_) ::close(c->fd);
  connections_.clear();
  perAddress_.clear();
  open_ = 0;
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Front::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
}

void Front::loop() {
  std::vector<pollfd> polled;
  std::vector<int> ids;
  while (!stopping_) {
    polled.clear();
    ids.clear();
    polled.push_back({wakeFds_[0], POLLIN, 0});
    polled.push_back({listenFd_, POLLIN, 0});
    auto next = Clock::now() + std::chrono::milliseconds(500);
    for (auto& [id, c] : connections_) {
      if (c->state == Connection::State::kBusy) continue;
      polled.push_back({c->fd, static_cast<short>(c->state == Connection::State::kSend ? POLLOUT : POLLIN), 0});
      ids.push_back(id);
      next = std::min(next, c->deadline);
      if (c->state == Connection::State::kBody) next = std::min(next, c->idle);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(0, wait) + 1)) < 0 &&
        errno != EINTR) {
      if (onFailure_) onFailure_();
      return;
    }
    if (polled[0].revents != 0) {
      char bytes[256];
      while (::read(wakeFds_[0], bytes, sizeof bytes) > 0) {
      }
      takeDone();
    }
    if (polled[1].revents != 0) acceptAll();
    for (size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const auto it = connections_.find(ids[i - 2]);
      if (it == connections_.end()) continue;
      if (it->second->state == Connection::State::kSend) {
        writeTo(*it->second);
      } else if (it->second->state != Connection::State::kBusy) {
        readFrom(*it->second);
      }
    }
    // Time limits, and the body's least rate once its grace has passed.
    const auto now = Clock::now();
    std::vector<std::pair<int, const char*>> expired;
    for (auto& [id, c] : connections_) {
      if (c->state == Connection::State::kBusy) continue;
      if (now >= c->deadline || (c->state == Connection::State::kBody && now >= c->idle)) {
        expired.emplace_back(id, c->state == Connection::State::kHead ? "the request's head did not come in time"
                                                                      : "the request's body did not come in time");
      } else if (c->state == Connection::State::kBody && now > c->bodyStart + limits_.bodyGrace) {
        const double seconds = std::chrono::duration<double>(now - c->bodyStart - limits_.bodyGrace).count();
        if (static_cast<double>(c->buffer.size() - c->head.headBytes) < seconds * limits_.minBodyRate) {
          expired.emplace_back(id, "the request's body came too slowly");
        }
      } else if (c->state == Connection::State::kSend && now > c->bodyStart + limits_.writeTimeout) {
        // An answer is taken at the same least rate once writeTimeout has passed.
        const double seconds = std::chrono::duration<double>(now - c->bodyStart - limits_.writeTimeout).count();
        if (static_cast<double>(c->sent) < seconds * limits_.minBodyRate) expired.emplace_back(id, "");
      }
    }
    for (const auto& [id, why] : expired) {
      Connection& c = *connections_.at(id);
      if (c.state == Connection::State::kDrain || c.state == Connection::State::kSend || !c.started) {
        close(id);  // nothing asked, already answered, or an answer not taken in time
      } else {
        refuse(c, 408, why);
      }
    }
  }
}

void Front::acceptAll() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    std::tie(c->address, c->port) = addressOf(ss);
    sockaddr_storage local{};
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::tie(c->local, c->localPort) = addressOf(local);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // answers go out whole
    c->deadline = Clock::now() + limits_.headTimeout;
    const size_t total = connections_.size();
    const bool crowded = total >= limits_.maxConnections || perAddress_[c->address] >= limits_.perAddress;
    if (crowded && total >= limits_.maxConnections + kSpareConnections) {
      ::close(fd);
      continue;
    }
    Connection& added = *c;
    connections_[c->id] = std::move(c);
    ++open_;
    if (crowded) {
      added.started = true;
      refuse(added, 503,
             total >= limits_.maxConnections ? "the server has too many connections open"
                                             : "too many connections from this address");
      continue;
    }
    added.counted = true;
    ++perAddress_[added.address];
  }
}

void Front::readFrom(Connection& c) {
  char bytes[kReadSize];
  size_t want = sizeof bytes;
  if (c.state == Connection::State::kBody && !c.chunked) {
    want = std::max<size_t>(1, std::min<size_t>(want, c.head.headBytes + c.head.contentLength - c.buffer.size()));
  }
  const ssize_t n = ::recv(c.fd, bytes, want, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close(c.id);
    return;
  }
  if (c.state == Connection::State::kDrain) {
    c.drained += static_cast<size_t>(n);
    // A client that sends its whole body before reading (most do) may send up
    // to the upload limit and more: thrown away, not kept.
    if (c.drained > limits_.head.maxBody + kDrainBytes) close(c.id);
    return;
  }
  if (!c.started) {
    c.started = true;
    c.deadline = Clock::now() + limits_.headTimeout;
  }
  c.idle = Clock::now() + limits_.bodyIdle;
  c.buffer.append(bytes, static_cast<size_t>(n));
  advance(c);
}

bool Front::reserve(Connection& c, unsigned long long total) {
  if (total <= c.reserved) return true;
  const unsigned long long more = total - c.reserved;
  unsigned long long& mine = reservedBy_[c.address];
  if (reserved_ + more > limits_.bodyBudget || mine + more > limits_.bodyPerAddress) {
    if (mine == 0) reservedBy_.erase(c.address);
    return false;
  }
  reserved_ += more;
  mine += more;
  c.reserved = total;
  return true;
}

void Front::release(Connection& c) {
  if (c.reserved == 0) return;
  reserved_ -= c.reserved;
  const auto it = reservedBy_.find(c.address);
  if (it != reservedBy_.end() && (it->second -= c.reserved) == 0) reservedBy_.erase(it);
  c.reserved = 0;
}

void Front::advance(Connection& c) {
  if (c.state == Connection::State::kHead) {
    if (c.buffer.empty()) return;
    HeadVerdict v = checkHead(c.buffer, limits_.head);
    if (v.state == HeadState::kIncomplete) return;
    if (v.state == HeadState::kRefused) {
      // A body above the limit is told so after the screen, which says more
      // (who may call, and the type a call takes) and reads nothing.
      const Refusal first = v.status == 413 && !v.head.method.empty() ? screenCaller(v.head, policy_) : Refusal{};
      return first.status != 0 ? refuse(c, first.status, first.message) : refuse(c, v.status, v.message);
    }
    const Refusal r = screenCaller(v.head, policy_);
    if (r.status != 0) return refuse(c, r.status, r.message);
    // Answers not yet taken: an address (or all) past its share gets no
    // more, but health and the page, which are small.
    if (v.head.path != "/api/health" && !isOpenPath(v.head.path, policy_)) {
      const auto it = unsentBy_.find(c.address);
      if (unsent_ >= limits_.sendBudget || (it != unsentBy_.end() && it->second >= limits_.sendPerAddress)) {
        return refuse(c, 503, "answers are waiting to be taken: try again shortly");
      }
    }
    c.head = std::move(v.head);
    c.state = Connection::State::kBody;
    c.bodyStart = Clock::now();
    c.deadline = c.bodyStart + limits_.bodyTotal;
    c.idle = c.bodyStart + limits_.bodyIdle;
    c.chunked.reset();
    if (c.head.chunked) {
      c.chunked.emplace(limits_.head.maxBody);
    } else if (!reserve(c, c.head.contentLength)) {
      return refuse(c, 503, "the server is busy: try again shortly");
    }
    const bool bodyToCome = c.head.chunked || c.head.contentLength > 0;
    if (c.head.expectContinue && bodyToCome && c.buffer.size() == c.head.headBytes) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] const ssize_t n = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
  }
  if (c.state != Connection::State::kBody) return;
  const std::string_view body = std::string_view(c.buffer).substr(c.head.headBytes);
  if (!c.chunked) {
    if (body.size() >= c.head.contentLength) dispatch(c, c.head.headBytes + c.head.contentLength);
    return;
  }
  switch (c.chunked->scan(body)) {
    case ChunkedBody::Result::kTooLarge: return refuse(c, 413, "the request body is too large");
    case ChunkedBody::Result::kBad: return refuse(c, 400, "the chunked body is malformed");
    case ChunkedBody::Result::kDone:
      if (!reserve(c, c.chunked->end())) return refuse(c, 503, "the server is busy: try again shortly");
      return dispatch(c, c.head.headBytes + c.chunked->end());
    case ChunkedBody::Result::kMore:
      // The framing of tiny chunks may not grow the body far past the limit either.
      if (body.size() > 2 * limits_.head.maxBody + kReadSize) return refuse(c, 413, "the request body is too large");
      if (!reserve(c, body.size())) return refuse(c, 503, "the server is busy: try again shortly");
      return;
  }
}

void Front::dispatch(Connection& c, size_t end) {
  // The head as judged here, then the body as it came.
  std::string request = c.head.rebuilt();
  request.append(c.buffer, c.head.headBytes, end - c.head.headBytes);
  c.buffer.erase(0, end);  // a pipelined request's first bytes, if any
  c.state = Connection::State::kBusy;
  const bool keepAlive = c.head.keepAlive;
  pool_->enqueue([this, id = c.id, fd = c.fd, request = std::move(request), remote = c.address, port = c.port,
                  local = c.local, localPort = c.localPort, keepAlive]() mutable {
    RequestStream stream(fd, std::move(request), remote, port, local, localPort);
    bool closed = !keepAlive;
    bool ok = false;
    try {
      ok = http_.process_request(stream, !keepAlive, closed, nullptr);
    } catch (const std::exception&) {
      ok = false;
    }
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_.push_back({id, ok && !closed && stream.consumed(), stream.takeAnswer()});
    }
    wake();
  });
}

void Front::takeDone() {
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    done.swap(done_);
  }
  for (Done& d : done) {
    const auto it = connections_.find(d.id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    release(c);
    if (stopping_) {
      close(d.id);
      continue;
    }
    c.answer = std::move(d.answer);
    c.sent = 0;
    c.keepAfter = d.keep;
    c.state = Connection::State::kSend;
    c.bodyStart = Clock::now();  // when the answer began to go
    c.deadline = c.bodyStart + limits_.writeTimeout;
    unsent_ += c.answer.size();
    unsentBy_[c.address] += c.answer.size();
    writeTo(c);
  }
}

void Front::writeTo(Connection& c) {
  while (c.sent < c.answer.size()) {
    const ssize_t n = ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      unsent_ -= static_cast<size_t>(n);
      unsentBy_[c.address] -= static_cast<size_t>(n);
      c.deadline = Clock::now() + limits_.writeTimeout;  // it keeps being taken
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;  // polled for POLLOUT
    close(c.id);
    return;
  }
  finishAnswer(c);
}

void Front::finishAnswer(Connection& c) {
  const auto it = unsentBy_.find(c.address);
  if (it != unsentBy_.end() && it->second == 0) unsentBy_.erase(it);
  std::string().swap(c.answer);
  c.sent = 0;
  if (!c.keepAfter) {
    close(c.id);
    return;
  }
  c.state = Connection::State::kHead;
  c.started = !c.buffer.empty();
  c.deadline = Clock::now() + (c.started ? limits_.headTimeout : limits_.keepAlive);
  advance(c);
}

void Front::sendSmall(int fd, int status, const std::string& message, const std::string& extraHeaders) {
  const std::string body =
      nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                             "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                             extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

void Front::refuse(Connection& c, int status, const std::string& message) {
  std::string extra;
  std::string text = message;
  if (status == 401) extra = "WWW-Authenticate: Bearer\r\n";
  if (status == 405) extra = std::string("Allow: ") + kAllowedMethods + "\r\n";
  if (status == 503) extra = "Retry-After: 1\r\n";
  if (status == 413) text += " (uploads: at most " + std::to_string(limits_.head.maxBody >> 20) + " MB)";
  sendSmall(c.fd, status, text, extra);
  ::shutdown(c.fd, SHUT_WR);
  release(c);
  std::string().swap(c.buffer);
  c.state = Connection::State::kDrain;
  c.deadline = Clock::now() + kDrainTime;
}

void Front::close(int id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  release(c);
  if (c.sent < c.answer.size()) {
    const unsigned long long left = c.answer.size() - c.sent;
    unsent_ -= left;
    const auto unsent = unsentBy_.find(c.address);
    if (unsent != unsentBy_.end() && (unsent->second -= left) == 0) unsentBy_.erase(unsent);
  }
  if (c.counted && --perAddress_[c.address] == 0) perAddress_.erase(c.address);
  ::close(c.fd);
  connections_.erase(it);
  --open_;
}

}  // namespace zveserve
