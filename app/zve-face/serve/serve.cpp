#include "serve/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>  // mallopt
#endif

#include <opencv2/core/utils/logger.hpp>

#include "base/commands.h"
#include "base/common.h"
#include "host/files.h"
#include "serve/front.h"
#include "serve/options.h"
#include "serve/visitor_routes.h"
#include "serve/request_check.h"
#include "serve/routes.h"
#include "serve/web_assets.h"
#include "site/site_options.h"

using namespace zvehost;

namespace zveserve {

namespace {

// Where a token made at start is written when no terminal shows it.
constexpr const char* kTokenFile = "ruvo/serve.token";

std::string randomToken() {
  std::random_device random;
  std::ostringstream hex;
  for (int i = 0; i < 8; ++i) {
    char part[5];
    std::snprintf(part, sizeof part, "%04x", static_cast<unsigned>(random() & 0xFFFF));
    hex << part;
  }
  return hex.str();
}

// A made token is a secret: shown on the terminal when there is one, else
// written to kTokenFile (readable by this user only), never to the output a
// service's journal keeps.
void tellToken(const std::string& token, const std::string& address) {
  if (::isatty(STDERR_FILENO)) {
    std::cerr << "zve-face serve: token (shown once): " << token << "\n"
              << "zve-face serve: open " << address << "#token=" << token << std::endl;
    return;
  }
  ::unlink(kTokenFile);
  const int fd = ::open(kTokenFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string line = token + "\n";
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw HostError(std::string("cannot write the token to ") + kTokenFile);
  }
  ::close(fd);
  std::cout << "zve-face serve: token written to " << kTokenFile << " (readable by this user only)" << std::endl;
}

class Server {
 public:
  explicit Server(const ServeOptions& o) : state_(o) {}

  ~Server() {
    if (front_) front_->stop();  // the requests being answered finish first
    state_.camera.reset();
    state_.worker.stop();  // runs what is queued
    state_.site.reset();   // after the worker: its queued camera frames feed it
  }

  int run() {
    const ServeOptions& o = state_.options;
    // The broker first: one that cannot be used ends the server at start.
    zvesite::applyRtspTransport(o.site.site);
    try {
      state_.site = std::make_unique<zvesite::ServeSite>(
          o.site, [this](const std::function<void()>& job) { return runSiteJob(job); },
          [](const std::string& line) { std::cerr << "zve-face serve: " << line << std::endl; });
    } catch (const zvesite::MqttStartError& e) {
      zvecli::fail(e.what());
      return 2;
    }
    bool generated = false;
    const CallerPolicy policy = callerPolicy(o, generated);
    addRoutes(http_, state_);
    // Threads only ever run complete requests: those waiting for the worker
    // (the queue and the running job) and spare ones that answer health,
    // the page and 503s at once.
    front_ = std::make_unique<Front>(http_, policy, frontLimits(o), o.queue + 8);
    const int port = front_->listen(o.bind, o.port);

    // The networks load on the worker, the thread that will make every
    // library call; /api/health says "ready": false meanwhile.
    auto loaded = state_.worker.trySubmit([this] {
      state_.faces = std::make_unique<FaceService>(state_.options.crop, state_.options.thresholds);
      state_.people = static_cast<int>(state_.faces->people().size());
      state_.model = state_.faces->modelReady();
    });
    front_->start([this] {
      if (!stopping_) {  // the front failed: end the wait below
        frontFailed_ = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
    const std::string host = o.bind.find(':') != std::string::npos ? "[" + o.bind + "]" : o.bind;
    const std::string address = "http://" + host + ":" + std::to_string(port) + "/";
    std::cout << "zve-face serve: listening on " << address << std::endl;
    if (generated) tellToken(*policy.token, address);
    loaded->get();  // HostError when a network file is missing
    state_.ready = true;
    const int people = state_.people;
    std::cout << "zve-face serve: ready; " << people << (people == 1 ? " person" : " people") << " enrolled"
              << std::endl;
    if (!o.camera.empty()) startCamera();
    waitForSignal();
    stopping_ = true;
    if (frontFailed_) throw HostError("the listener on " + o.bind + " stopped");
    std::cout << "zve-face serve: stopping" << std::endl;
    return 0;
  }

 private:
  // Who may call: anyone on loopback; elsewhere only with the token, made
  // up here (generated) when none was given. The page and its assets are
  // open to all.
  static CallerPolicy callerPolicy(const ServeOptions& o, bool& generated) {
    CallerPolicy policy;
    policy.loopbackOnly = isLoopback(o.bind);
    policy.token = o.token;
    policy.openPaths.push_back("/");
    for (size_t i = 0; i < kWebAssetCount; ++i) policy.openPaths.push_back(kWebAssets[i].path);
    generated = false;
    if (!policy.loopbackOnly && !policy.token) {
      policy.token = randomToken();
      generated = true;
    }
    return policy;
  }

  static FrontLimits frontLimits(const ServeOptions& o) {
    FrontLimits limits;
    limits.head.maxBody = o.maxUploadBytes;
    limits.perAddress = o.perAddress;
    // Every request's body waits in memory until it is answered: as many
    // full-size uploads as can be queued and answered, and a few spare.
    limits.bodyBudget = static_cast<unsigned long long>(o.maxUploadBytes) * (o.queue + 4);
    // One address may hold two full-size uploads, or a quarter of the
    // budget when that is more; answers waiting to be taken as much again.
    limits.bodyPerAddress = std::max<unsigned long long>(2ull * o.maxUploadBytes, limits.bodyBudget / 4);
    limits.sendBudget = limits.bodyBudget;
    limits.sendPerAddress = limits.bodyPerAddress;
    return limits;
  }

  // The camera's frames followed on the worker, their events and visitors
  // sent to the site.
  void startCamera() {
    const ServeOptions& o = state_.options;
    keepVisitors(state_);
    state_.camera = std::make_unique<Camera>(
        o.camera, state_.worker,
        [this](const cv::Mat& frame) {
          FollowAnswer answer = state_.faces->follow(frame, state_.options.detectEvery);
          state_.site->trackEvents(answer.events, frame);
          for (const zvehost::RecordedSighting& v : answer.visitors) {
            if (v.report()) state_.site->visitor(v.added.group, v.added.groupSightings, v.added.newGroup, v.jpeg);
          }
          return answer;
        },
        o.maxPixels,
        [this](bool streaming, double gapSeconds, int attempts) {
          state_.site->cameraState(streaming, gapSeconds, attempts);
        });
  }

  static void waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
  }

  // A job of the site (a gallery import) on the worker, waited for; false
  // when the queue is full. The counts /api/health shows follow it.
  bool runSiteJob(const std::function<void()>& job) {
    if (!state_.ready) return false;
    auto done = state_.worker.trySubmit([this, &job] {
      job();
      state_.people = static_cast<int>(state_.faces->people().size());
      state_.model = state_.faces->modelReady();
    });
    if (!done) return false;
    done->get();
    return true;
  }

  ServerState state_;
  HttpCore http_;
  std::unique_ptr<Front> front_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frontFailed_{false};
};

}  // namespace

int cmdServe(int argc, char** argv, int first) {
  ServeOptions options;
  if (!parseServeOptions(argc, argv, first, options)) return 0;
  // A client that hangs up must not end the process; SIGINT and SIGTERM
  // are taken by sigwait in the main thread, so every thread started from
  // here on has them blocked.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#if defined(__GLIBC__)
  // With an allocator arena per thread, memory would grow with the number
  // of threads that happened to serve a request. Two arenas keep the
  // footprint small on the board.
  mallopt(M_ARENA_MAX, 2);
#endif
  // The camera's failures are reported in one line of the server's own, not
  // in the warnings of every videoio backend tried.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  // OpenCV's own decoder limit, beside the server's check of the header.
  ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(options.maxPixels).c_str(), 1);
  Server server(options);
  return server.run();
}

const zvecli::CommandEntry kServeEntry({"serve", "", "[--bind ADDRESS] [--port N] [--camera SOURCE] [OPTIONS]",
                                        "the web page and JSON API (docs/serve.md); a camera's events on a broker",
                                        cmdServe, 50});

}  // namespace zveserve
