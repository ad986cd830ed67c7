#include "serve/serve.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>  // mallopt
#endif

#include <httplib.h>
#include <opencv2/core/utils/logger.hpp>
#include <nlohmann/json.hpp>

#include "cli/common.h"
#include "serve/api_error.h"
#include "serve/camera.h"
#include "serve/face_service.h"
#include "host/files.h"
#include "host/people.h"
#include "serve/picture.h"
#include "serve/web_assets.h"
#include "serve/worker.h"
#include "site/gallery.h"
#include "site/serve_site.h"

using nlohmann::json;
using namespace zvehost;

namespace zveserve {

namespace {

constexpr int kMaxEnrolPictures = 40;
constexpr size_t kMaxNameBytes = 200;

struct Options {
  std::string bind = "127.0.0.1";
  int port = 8080;
  std::optional<std::string> token;
  std::string camera;
  int detectEvery = kDefaultDetectEvery;  // the camera's faces: the full cascade every N frames
  size_t queue = 4;
  size_t maxUploadBytes = 8u << 20;
  long long maxPixels = 24000000;
  DecisionThresholds thresholds = workingThresholds();
  bool align = false, square = false;
  zvesite::ServeSiteOptions site;  // --mqtt and its options, --gallery-sync
};

bool parseWhole(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

bool usableToken(const std::string& t) { return t.size() >= 8 && t.find_first_of(" \t\r\n") == std::string::npos; }

Options parseOptions(int argc, char** argv) {
  using zvecli::UsageError;
  Options o;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--align" || a == "--square") {
      (a == "--align" ? o.align : o.square) = true;
      continue;
    }
    if (a == "--mqtt-discovery" || a == "--mqtt-snapshots" || a == "--gallery-sync") {
      (a == "--mqtt-discovery" ? o.site.site.discovery : a == "--mqtt-snapshots" ? o.site.site.snapshots
                                                                                  : o.site.gallerySync) = true;
      continue;
    }
    if (a == "-h" || a == "--help") throw UsageError("the options of serve are in the usage below");
    if (i + 1 >= argc) throw UsageError(a.rfind("--", 0) == 0 ? a + " needs a value" : "serve takes options only, not '" + a + "'");
    const std::string v = argv[++i];
    long long n = 0;
    if (a == "--bind") {
      if (v.empty()) throw UsageError("--bind needs an address");
      o.bind = v;
    } else if (a == "--port") {
      if (!parseWhole(v, 0, 65535, n)) throw UsageError("--port takes 0 to 65535 (0: any free port)");
      o.port = static_cast<int>(n);
    } else if (a == "--token") {
      if (!usableToken(v)) throw UsageError("--token takes at least 8 characters without spaces");
      o.token = v;
    } else if (a == "--camera") {
      o.camera = v;
    } else if (a == "--detect-every") {
      if (!parseWhole(v, 1, 1000, n)) throw UsageError("--detect-every takes a whole number from 1 to 1000, not '" + v + "'");
      o.detectEvery = static_cast<int>(n);
    } else if (a == "--mqtt") {
      o.site.site.mqtt = v;
    } else if (a == "--mqtt-ca") {
      o.site.site.mqttCa = v;
    } else if (a == "--camera-name") {
      if (v.empty()) throw UsageError("--camera-name needs a name");
      o.site.site.cameraName = v;
    } else if (a == "--mqtt-prefix") {
      o.site.site.mqttPrefix = v;
    } else if (a == "--gallery-topic") {
      o.site.galleryTopic = v;
    } else if (a == "--rtsp-transport") {
      if (v != "tcp" && v != "udp") throw UsageError("--rtsp-transport takes tcp or udp, not '" + v + "'");
      o.site.site.rtspTransport = v;
    } else if (a == "--queue") {
      if (!parseWhole(v, 1, 64, n)) throw UsageError("--queue takes 1 to 64");
      o.queue = static_cast<size_t>(n);
    } else if (a == "--max-upload-mb") {
      if (!parseWhole(v, 1, 1024, n)) throw UsageError("--max-upload-mb takes 1 to 1024");
      o.maxUploadBytes = static_cast<size_t>(n) << 20;
    } else if (a == "--max-pixels") {
      if (!parseWhole(v, 1, 400000000, n)) throw UsageError("--max-pixels takes 1 to 400000000");
      o.maxPixels = n;
    } else if (a == "--threshold") {
      char* end = nullptr;
      const double p = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
        throw UsageError("--threshold takes a probability between 0 and 1, not '" + v + "'");
      }
      o.thresholds.probability = p;
    } else {
      throw UsageError("unknown option " + a + " for serve");
    }
  }
  zvesite::checkSiteOptions(o.site.site);
  // The token may come from the environment instead, where other users
  // cannot read it (a command line shows in every process list).
  const char* fromEnvironment = std::getenv("ZVE_FACE_TOKEN");
  if (!o.token && fromEnvironment != nullptr && *fromEnvironment != '\0') {
    if (!usableToken(fromEnvironment)) throw UsageError("ZVE_FACE_TOKEN must be at least 8 characters without spaces");
    o.token = std::string(fromEnvironment);
  }
  return o;
}

bool isLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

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

// Comparison whose time does not depend on where the strings differ.
bool sameSecret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    unsigned code = 0;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (extra > 0 && i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// A name the server stores: the host's rule, valid UTF-8, no control
// characters, at most kMaxNameBytes bytes.
void checkName(const std::string& name) {
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw ApiError(400, problem);
  if (name.size() > kMaxNameBytes) throw ApiError(400, "the name is longer than 200 bytes");
  if (!validUtf8(name)) throw ApiError(400, "the name is not UTF-8 text");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) throw ApiError(400, "the name holds a control character");
  }
}

int labelFrom(const std::string& text) {
  int label = 0;
  if (!zvecli::parseLabel(text, label)) throw ApiError(400, "a label is a whole number >= 0, not '" + text + "'");
  return label;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  if (status == 503) res.set_header("Retry-After", "1");
  sendJson(res, status, json{{"error", message}});
}

json facesJson(const PictureAnswer& a) {
  json faces = json::array();
  for (const FaceAnswer& f : a.faces) {
    json face = {{"box", {f.box[0], f.box[1], f.box[2], f.box[3]}},
                 {"label", f.identity.label},
                 {"name", f.identity.name},
                 {"probability", f.identity.probability},
                 {"similarity", f.identity.similarity},
                 {"known", f.identity.known}};
    if (!f.identity.quality.empty()) face["quality"] = f.identity.quality;  // "too small": not judged
    faces.push_back(face);
  }
  return json{{"width", a.width}, {"height", a.height}, {"faces", faces}};
}

json peopleJson(const std::vector<Person>& people) {
  json list = json::array();
  for (const Person& p : people) list.push_back({{"label", p.label}, {"name", p.name}, {"embeddings", p.embeddings}});
  return json{{"people", list}};
}

class Server {
 public:
  explicit Server(const Options& o) : options_(o), worker_(o.queue) {}

  ~Server() {
    stopping_ = true;
    http_.stop();
    if (listener_.joinable()) listener_.join();
    camera_.reset();
    worker_.stop();  // runs what is queued; faces_ outlives it
    site_.reset();   // after the worker: its queued camera frames feed it
  }

  int run() {
    // The broker first: one that cannot be used ends the server at start.
    zvesite::applyRtspTransport(options_.site.site);
    try {
      site_ = std::make_unique<zvesite::ServeSite>(
          options_.site, [this](const std::function<void()>& job) { return runSiteJob(job); },
          [](const std::string& line) { std::cerr << "zve-face serve: " << line << std::endl; });
    } catch (const zvesite::MqttStartError& e) {
      zvecli::fail(e.what());
      return 2;
    }
    if (!isLoopback(options_.bind) && !options_.token) {
      options_.token = randomToken();
      generatedToken_ = true;
    }
    routes();
    const int port = options_.port == 0 ? http_.bind_to_any_port(options_.bind)
                                        : (http_.bind_to_port(options_.bind, options_.port) ? options_.port : -1);
    if (port < 0) {
      throw HostError("cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
                      " (in use, or not an address of this machine)");
    }
    port_ = port;

    // The networks load on the worker, the thread that will make every
    // library call; /api/health says "ready": false meanwhile.
    auto loaded = worker_.trySubmit([this] {
      faces_ = std::make_unique<FaceService>(chosenCrop(options_.align, options_.square),
                                             options_.thresholds);
      people_ = static_cast<int>(faces_->people().size());
      model_ = faces_->modelReady();
    });
    listener_ = std::thread([this] {
      http_.listen_after_bind();
      if (!stopping_) {  // the listener failed: end the wait below
        listenerFailed_ = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
    const std::string host = options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind;
    std::cout << "zve-face serve: listening on http://" << host << ":" << port_ << "/" << std::endl;
    if (generatedToken_) {
      std::cout << "zve-face serve: token (shown once): " << *options_.token << "\n"
                << "zve-face serve: open http://" << host << ":" << port_ << "/#token=" << *options_.token
                << std::endl;
    }
    loaded->get();  // HostError when a network file is missing
    ready_ = true;
    std::cout << "zve-face serve: ready; " << people_ << (people_ == 1 ? " person" : " people") << " enrolled"
              << std::endl;
    if (!options_.camera.empty()) {
      camera_ = std::make_unique<Camera>(
          options_.camera, worker_,
          [this](const cv::Mat& frame) {
            FollowAnswer answer = faces_->follow(frame, options_.detectEvery);
            std::vector<std::pair<cv::Rect2d, Identity>> faces;
            for (const FaceAnswer& f : answer.picture.faces) {
              faces.emplace_back(cv::Rect2d(f.box[0], f.box[1], f.box[2] - f.box[0], f.box[3] - f.box[1]), f.identity);
            }
            site_->frame(faces, frame);
            return answer;
          });
    }
    waitForSignal();
    stopping_ = true;
    if (listenerFailed_) throw HostError("the listener on " + options_.bind + " stopped");
    std::cout << "zve-face serve: stopping" << std::endl;
    return 0;
  }

 private:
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
    if (!ready_) return false;
    auto done = worker_.trySubmit([this, &job] {
      job();
      people_ = static_cast<int>(faces_->people().size());
      model_ = faces_->modelReady();
    });
    if (!done) return false;
    done->get();
    return true;
  }

  // After a change to the gallery made here, on the worker: the other
  // boards are told (a failure to tell them does not undo the change).
  void changedHere() {
    try {
      site_->changedHere();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: the gallery was not published: %s\n", e.what());
    }
  }

  // Runs job on the worker and waits for it; 503 at once when the queue is
  // full or the networks are not loaded yet.
  template <class Job>
  auto onWorker(Job job) -> std::invoke_result_t<Job, FaceService&> {
    if (!ready_) throw ApiError(503, "the server is still loading the networks");
    auto result = worker_.trySubmit([this, job]() mutable { return job(*faces_); });
    if (!result) throw ApiError(503, "the server is busy: try again shortly");
    return result->get();
  }

  // Wraps a handler: ApiError and the host's errors become JSON errors.
  template <class Handler>
  httplib::Server::Handler guarded(Handler handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const ApiError& e) {
        sendError(res, e.status(), e.what());
      } catch (const NotEnrolled& e) {
        sendError(res, 404, e.what());
      } catch (const zvesite::LabelClash& e) {
        sendError(res, 409, e.what());
      } catch (const zvesite::BundleError& e) {
        sendError(res, 422, e.what());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zve-face serve: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        sendError(res, 500, e.what());
      }
    };
  }

  // Refuses, before routing: API calls without the token (when there is
  // one), a Host that is not this machine on a loopback server (a page of
  // another site reaching it through DNS), and an Origin other than the
  // server's own (a page of another site posting to it).
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    const std::string host = req.get_header_value("Host");
    if (isLoopback(options_.bind)) {
      const std::string name = !host.empty() && host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
      if (!host.empty() && name != "127.0.0.1" && name != "localhost" && name != "[::1]") {
        sendError(res, 403, "this server answers on its loopback address only");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) {
      sendError(res, 403, "requests from another site's page are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (options_.token) {
      const std::string auth = req.get_header_value("Authorization");
      const std::string given = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
      if (!sameSecret(given, *options_.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        sendError(res, 401, "this server needs its token: header 'Authorization: Bearer TOKEN'");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  cv::Mat pictureOf(const std::string& contentType, const std::string& body) const {
    if (!isPictureType(contentType)) {
      throw ApiError(415, "send a picture as image/jpeg or image/png, not '" + contentType + "'");
    }
    return decodePicture(body, options_.maxPixels);
  }

  void routes() {
    // Every connection may hold a thread while its request waits for the
    // worker; the spare ones answer 503s and health at once.
    const size_t threads = options_.queue + 8;
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_.set_payload_max_length(options_.maxUploadBytes);
    http_.set_read_timeout(10, 0);
    http_.set_write_timeout(10, 0);
    http_.set_keep_alive_timeout(2);
    http_.set_tcp_nodelay(true);  // answers go out whole, not after the client's delayed ACK
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return screen(req, res);
    });
    http_.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 413) {
        sendError(res, 413, "the request body is too large (uploads: at most " +
                                std::to_string(options_.maxUploadBytes >> 20) + " MB)");
      } else if (res.status == 404) {
        sendError(res, 404, "no such page or API call");
      } else {
        sendError(res, res.status, "the request was refused (HTTP " + std::to_string(res.status) + ")");
      }
    });

    for (size_t i = 0; i < kWebAssetCount; ++i) {
      const WebAsset& asset = kWebAssets[i];
      const auto serveAsset = [asset](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob: mediastream:; "
                       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
      };
      http_.Get(asset.path, serveAsset);
      if (std::string(asset.path) == "/index.html") http_.Get("/", serveAsset);
    }

    http_.Get("/api/health", guarded([this](const httplib::Request&, httplib::Response& res) {
      json camera = nullptr;
      if (camera_) {
        const Camera::Snapshot s = camera_->latest();
        camera = {{"running", s.running}, {"frames", s.frame}, {"delivered", s.delivered}, {"problem", s.problem}};
      }
      sendJson(res, 200,
               {{"ready", ready_.load()}, {"queue", worker_.waiting()}, {"queue_limit", worker_.capacity()},
                {"people", people_.load()}, {"model", model_.load()}, {"camera", camera}});
    }));

    http_.Post("/api/identify", guarded([this](const httplib::Request& req, httplib::Response& res) {
      if (ready_ && worker_.full()) throw ApiError(503, "the server is busy: try again shortly");
      const cv::Mat picture = pictureOf(req.get_header_value("Content-Type"), req.body);
      const PictureAnswer answer = onWorker([picture](FaceService& f) { return f.identify(picture); });
      sendJson(res, 200, facesJson(answer));
    }));

    http_.Post("/api/enrol", guarded([this](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_param("name")) throw ApiError(400, "enrol needs ?name=NAME");
      const std::string name = req.get_param_value("name");
      checkName(name);
      std::optional<int> label;
      if (req.has_param("label")) label = labelFrom(req.get_param_value("label"));
      if (!req.is_multipart_form_data()) {
        throw ApiError(415, "send the pictures as multipart/form-data, one part per picture");
      }
      if (req.files.empty()) throw ApiError(400, "no pictures in the form");
      if (req.files.size() > static_cast<size_t>(kMaxEnrolPictures)) {
        throw ApiError(413, "at most " + std::to_string(kMaxEnrolPictures) + " pictures per enrolment");
      }
      if (ready_ && worker_.full()) throw ApiError(503, "the server is busy: try again shortly");
      std::vector<cv::Mat> pictures;
      for (const auto& [field, part] : req.files) {
        try {
          pictures.push_back(pictureOf(part.content_type, part.content));
        } catch (const ApiError& e) {
          throw ApiError(e.status(), "picture '" + part.filename + "': " + e.what());
        }
      }
      const EnrolAnswer a = onWorker([this, name, label, pictures](FaceService& f) {
        EnrolAnswer answer = f.enrol(name, label, pictures);
        changedHere();
        return answer;
      });
      people_ = a.addedToExisting ? people_.load() : people_.load() + 1;
      model_ = true;
      sendJson(res, 200,
               {{"label", a.label}, {"name", a.name}, {"embeddings", a.embeddings}, {"from_frames", a.fromFrames},
                {"pictures", a.pictures}, {"without_face", a.withoutFace}, {"added_to_existing", a.addedToExisting}});
    }));

    http_.Get("/api/people", guarded([this](const httplib::Request&, httplib::Response& res) {
      const std::vector<Person> people = onWorker([](FaceService& f) { return f.people(); });
      people_ = static_cast<int>(people.size());
      sendJson(res, 200, peopleJson(people));
    }));

    http_.Delete(R"(/api/people/([^/]+))", guarded([this](const httplib::Request& req, httplib::Response& res) {
      const int label = labelFrom(req.matches[1]);
      const auto [removed, people, model] = onWorker([this, label](FaceService& f) {
        const RemovalResult r = f.remove(label);
        changedHere();
        return std::make_tuple(r, static_cast<int>(f.people().size()), f.modelReady());
      });
      people_ = people;
      model_ = model;
      sendJson(res, 200, {{"label", label}, {"removed_embeddings", removed.embeddings}, {"people", people}});
    }));

    http_.Put(R"(/api/people/([^/]+))", guarded([this](const httplib::Request& req, httplib::Response& res) {
      const int label = labelFrom(req.matches[1]);
      const json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        throw ApiError(400, "send {\"name\": \"...\"} as JSON");
      }
      const std::string name = body["name"].get<std::string>();
      checkName(name);
      onWorker([this, label, name](FaceService& f) {
        f.rename(label, name);
        changedHere();
        return 0;
      });
      sendJson(res, 200, {{"label", label}, {"name", name}});
    }));

    // The gallery bundle (docs/site.md): what another board imports.
    http_.Get("/api/people/export", guarded([this](const httplib::Request&, httplib::Response& res) {
      const std::string bundle = onWorker([](FaceService&) { return zvesite::bundleText(zvesite::readGallery()); });
      res.set_header("Cache-Control", "no-store");
      res.set_header("Content-Disposition", "attachment; filename=\"gallery.json\"");
      res.set_content(bundle, "application/json");
    }));

    // ?replace=1: the bundle's people only; ?new_labels=1: a label that is
    // another name here gets a new one (else 409).
    http_.Post("/api/people/import", guarded([this](const httplib::Request& req, httplib::Response& res) {
      const auto flag = [&](const char* name) {
        if (!req.has_param(name)) return false;
        const std::string v = req.get_param_value(name);
        if (v != "0" && v != "1" && v != "true" && v != "false") {
          throw ApiError(400, std::string(name) + " takes 1 or 0, not '" + v + "'");
        }
        return v == "1" || v == "true";
      };
      zvesite::ImportOptions options;
      options.replace = flag("replace");
      options.newLabels = flag("new_labels");
      zvesite::Gallery bundle;
      try {
        bundle = zvesite::parseBundle(req.body, "the bundle");
      } catch (const zvesite::BundleError& e) {
        throw ApiError(req.body.size() > zvesite::kBundleLimit ? 413 : 422, e.what());
      }
      const auto [r, model] = onWorker([this, &bundle, options](FaceService& f) {
        const zvesite::ImportResult result = zvesite::importGallery(bundle, options);
        if (result.changed) changedHere();
        return std::make_pair(result, f.modelReady());
      });
      people_ = r.people;
      model_ = model;
      json relabelled = json::array();
      for (const auto& [from, to] : r.relabelled) relabelled.push_back({{"from", from}, {"to", to}});
      sendJson(res, 200, {{"added", r.added}, {"updated", r.updated}, {"removed", r.removed}, {"people", r.people},
                          {"relabelled", relabelled}, {"changed", r.changed}});
    }));

    http_.Get("/api/camera", guarded([this](const httplib::Request&, httplib::Response& res) {
      if (!camera_) throw ApiError(404, "no camera: start the server with --camera SOURCE");
      const Camera::Snapshot s = camera_->latest();
      if (s.frame == 0) throw ApiError(503, s.problem.empty() ? "the camera has no frame yet" : s.problem);
      json body = facesJson(s.answer);
      body["frame"] = s.frame;
      body["running"] = s.running;
      body["problem"] = s.problem;
      body["age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.at).count();
      sendJson(res, 200, body);
    }));

    http_.Get("/api/camera.jpg", guarded([this](const httplib::Request&, httplib::Response& res) {
      if (!camera_) throw ApiError(404, "no camera: start the server with --camera SOURCE");
      const Camera::Snapshot s = camera_->latest();
      if (s.frame == 0) throw ApiError(503, s.problem.empty() ? "the camera has no frame yet" : s.problem);
      res.set_header("Cache-Control", "no-store");
      res.set_content(reinterpret_cast<const char*>(s.jpeg.data()), s.jpeg.size(), "image/jpeg");
    }));
  }

  Options options_;
  bool generatedToken_ = false;
  int port_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenerFailed_{false};
  std::atomic<int> people_{0};
  std::atomic<bool> model_{false};
  std::unique_ptr<FaceService> faces_;  // made and used on the worker only
  Worker worker_;
  std::unique_ptr<zvesite::ServeSite> site_;  // the broker and gallery sync (without --mqtt: nothing)
  std::unique_ptr<Camera> camera_;
  httplib::Server http_;
  std::thread listener_;
};

}  // namespace

int cmdServe(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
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
  // Every HTTP thread decodes pictures; with an allocator arena each, memory
  // would grow with the number of threads that happened to serve a request.
  // Two arenas keep the footprint small on the board.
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

}  // namespace zveserve
