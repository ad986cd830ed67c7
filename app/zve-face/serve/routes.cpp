#include "serve/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/common.h"
#include "host/people.h"
#include "output/face_json.h"
#include "serve/api_error.h"
#include "serve/picture.h"
#include "serve/visitor_routes.h"
#include "serve/web_assets.h"
#include "site/gallery.h"

using nlohmann::json;
using namespace zvehost;

namespace zveserve {

namespace {

constexpr int kMaxEnrolPictures = 40;

// A name the server stores: the host's one rule (at most kMaxNameBytes
// bytes, valid UTF-8, nothing hidden, blank-looking or controlling).
void checkName(const std::string& name) {
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw ApiError(400, problem);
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
  std::vector<zveout::Object> faces;
  for (const FaceAnswer& f : a.faces) faces.push_back(zveout::identifiedFace(f.box, f.identity));
  return json{{"width", a.width}, {"height", a.height}, {"faces", json::parse(zveout::arrayText(faces))}};
}

json peopleJson(const std::vector<Person>& people) {
  json list = json::array();
  for (const Person& p : people) list.push_back({{"label", p.label}, {"name", p.name}, {"embeddings", p.embeddings}});
  return json{{"people", list}};
}

// A parameter that is 1 or 0 (true or false); absent: false.
bool flag(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return false;
  const std::string v = req.get_param_value(name);
  if (v != "0" && v != "1" && v != "true" && v != "false") {
    throw ApiError(400, std::string(name) + " takes 1 or 0, not '" + v + "'");
  }
  return v == "1" || v == "true";
}

}  // namespace

// On the worker: the other boards are told (a failure to tell them does not
// undo the change).
void changedHere(ServerState& s) {
  if (!s.site) return;
  try {
    s.site->changedHere();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zve-face serve: the gallery was not published: %s\n", e.what());
  }
}

// After a change a child made: on the worker, even when its queue is full
// (the change stands), the new model loaded and the other boards told.
// The people and whether a model is loaded, as then.
std::pair<int, bool> afterChange(ServerState& s) {
  auto done = s.worker.submitAlways([&s] {
    const bool model = s.faces->modelReady();  // loads the new model
    changedHere(s);
    return std::make_pair(static_cast<int>(s.faces->people().size()), model);
  });
  if (!done) throw ApiError(503, "the server is stopping");
  return done->get();
}

namespace {

void refuseWhenBusy(ServerState& s) {
  if (s.ready && s.worker.full()) throw ApiError(503, "the server is busy: try again shortly");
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
    } catch (const ChangeRefused& e) {
      sendError(res, 409, e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      sendError(res, 500, e.what());
    }
  };
}

// What a request asks, as a digest compared when its Idempotency-Key comes
// again: the method, path and parameters, and the body (a form's parts
// without its boundary, which a client makes anew for each try).
std::string requestDigest(const httplib::Request& req) {
  std::vector<std::string> parts = {req.method, req.path};
  std::vector<std::string> params;
  for (const auto& [k, v] : req.params) params.push_back(k + "=" + v);
  std::sort(params.begin(), params.end());
  parts.insert(parts.end(), params.begin(), params.end());
  if (req.is_multipart_form_data()) {
    for (const auto& [field, file] : req.files) {
      parts.insert(parts.end(), {field, file.filename, file.content_type, file.content});
    }
  } else {
    parts.push_back(req.body);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const std::string& part : parts) {
    const std::string length = std::to_string(part.size()) + ":";  // no two lists read alike
    ok = ok && EVP_DigestUpdate(ctx, length.data(), length.size()) == 1 &&
         EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw HostError("cannot make a request's digest");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

// Wraps a call that changes the gallery: with an Idempotency-Key, a request
// that comes again gets the answer it had (Idempotency-Replayed: true), a
// key used for another request is refused (422), and one still being
// answered is refused (409). Only answers of changes made (200) are kept:
// a refused request changed nothing and may simply be sent again.
template <class Handler>
httplib::Server::Handler keyed(ServerState& s, Handler handler) {
  return guarded([&s, handler](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Idempotency-Key")) return handler(req, res);
    const std::string key = req.get_header_value("Idempotency-Key");
    if (!RecentKeys::usableKey(key)) throw ApiError(400, "an Idempotency-Key is 1 to 200 visible ASCII characters");
    const std::string digest = requestDigest(req);
    RecentKeys::Answer earlier;
    switch (s.keys.begin(key, digest, earlier)) {
      case RecentKeys::Found::kDone:
        res.status = earlier.status;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Idempotency-Replayed", "true");
        res.set_content(earlier.body, "application/json");
        return;
      case RecentKeys::Found::kOther: throw ApiError(422, "this Idempotency-Key was used for another request");
      case RecentKeys::Found::kBusy:
        throw ApiError(409, "a request with this Idempotency-Key is being answered: try again shortly");
      case RecentKeys::Found::kNew: break;
    }
    try {
      handler(req, res);
    } catch (...) {
      s.keys.finish(key, digest, nullptr);
      throw;
    }
    const RecentKeys::Answer answer{res.status, res.body};
    try {
      s.keys.finish(key, digest, res.status == 200 ? &answer : nullptr);
    } catch (const std::exception& e) {
      // The change stands: its answer goes out, and a retry finds it made.
      std::fprintf(stderr, "zve-face serve: %s\n", e.what());
    }
  });
}

void addPage(httplib::Server& http) {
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
    http.Get(asset.path, serveAsset);
    if (std::string(asset.path) == "/index.html") http.Get("/", serveAsset);
  }
}

void addHealth(httplib::Server& http, ServerState& s) {
  // Never waits for the worker: answered while it is busy.
  http.Get("/api/health", guarded([&s](const httplib::Request&, httplib::Response& res) {
             json camera = nullptr;
             if (s.camera) {
               const Camera::Snapshot shot = s.camera->latest();
               camera = {{"running", shot.running}, {"state", stateName(shot.state)}, {"since", isoTime(shot.since)},
                         {"frames", shot.frame},    {"delivered", shot.delivered},    {"problem", shot.problem}};
             }
             sendJson(res, 200,
                      {{"ready", s.ready.load()},
                       {"queue", s.worker.waiting()},
                       {"queue_limit", s.worker.capacity()},
                       {"people", s.people.load()},
                       {"model", s.model.load()},
                       {"camera", camera}});
           }));
}

void addPictures(httplib::Server& http, ServerState& s) {
  http.Post("/api/identify", guarded([&s](const httplib::Request& req, httplib::Response& res) {
              refuseWhenBusy(s);
              const std::string type = req.get_header_value("Content-Type");
              if (!isPictureType(type))
                throw ApiError(415, "send a picture as image/jpeg or image/png, not '" + type + "'");
              checkPicture(req.body, s.options.maxPixels);
              const long long maxPixels = s.options.maxPixels;
              const std::string* body = &req.body;  // the request outlives the job: onWorker waits for it
              const PictureAnswer answer =
                  onWorker(s, [body, maxPixels](FaceService& f) { return f.identify(*body, maxPixels); });
              sendJson(res, 200, facesJson(answer));
            }));

  http.Post("/api/enrol", keyed(s, [&s](const httplib::Request& req, httplib::Response& res) {
              if (!req.has_param("name")) throw ApiError(400, "enrol needs ?name=NAME");
              const std::string name = req.get_param_value("name");
              checkName(name);
              std::optional<int> label;
              if (req.has_param("label")) label = labelFrom(req.get_param_value("label"));
              const bool largest = flag(req, "largest");
              const bool retry = req.has_header("Idempotency-Key");
              if (!req.is_multipart_form_data()) {
                throw ApiError(415, "send the pictures as multipart/form-data, one part per picture");
              }
              if (req.files.empty()) throw ApiError(400, "no pictures in the form");
              if (req.files.size() > static_cast<size_t>(kMaxEnrolPictures)) {
                throw ApiError(413, "at most " + std::to_string(kMaxEnrolPictures) + " pictures per enrolment");
              }
              refuseWhenBusy(s);
              // Every picture's header is checked here; they are decoded on the
              // worker, one at a time.
              std::vector<FaceService::Encoded> pictures;
              for (const auto& [field, part] : req.files) {
                try {
                  if (!isPictureType(part.content_type)) {
                    throw ApiError(415, "send a picture as image/jpeg or image/png, not '" + part.content_type + "'");
                  }
                  checkPicture(part.content, s.options.maxPixels);
                } catch (const ApiError& e) {
                  throw ApiError(e.status(), "picture '" + part.filename + "': " + e.what());
                }
                pictures.push_back({part.filename, &part.content});
              }
              const long long maxPixels = s.options.maxPixels;
              // The model trains in a child while the worker goes on.
              FaceService::PendingEnrol pending =
                  onWorker(s, [name, label, pictures, maxPixels, largest, retry](FaceService& f) {
                    return f.startEnrol(name, label, pictures, maxPixels, largest, retry);
                  });
              const EnrolAnswer a = pending.wait();
              afterChange(s);
              s.people = a.addedToExisting ? s.people.load() : s.people.load() + 1;
              s.model = true;
              sendJson(res, 200,
                       {{"label", a.label},
                        {"name", a.name},
                        {"embeddings", a.embeddings},
                        {"from_frames", a.fromFrames},
                        {"pictures", a.pictures},
                        {"without_face", a.withoutFace},
                        {"poor_face", a.poorFace},
                        {"several_faces", a.severalFaces},
                        {"added_to_existing", a.addedToExisting}});
            }));
}

void addPeople(httplib::Server& http, ServerState& s) {
  http.Get("/api/people", guarded([&s](const httplib::Request&, httplib::Response& res) {
             const std::vector<Person> people = onWorker(s, [](FaceService& f) { return f.people(); });
             s.people = static_cast<int>(people.size());
             sendJson(res, 200, peopleJson(people));
           }));

  http.Delete(R"(/api/people/([^/]+))", keyed(s, [&s](const httplib::Request& req, httplib::Response& res) {
                const int label = labelFrom(req.matches[1]);
                FaceService::PendingRemoval pending =
                    onWorker(s, [label](FaceService& f) { return f.startRemove(label); });
                const RemovalResult removed = pending.wait();
                const auto [people, model] = afterChange(s);
                s.people = people;
                s.model = model;
                sendJson(res, 200, {{"label", label}, {"removed_embeddings", removed.embeddings}, {"people", people}});
              }));

  http.Put(R"(/api/people/([^/]+))", keyed(s, [&s](const httplib::Request& req, httplib::Response& res) {
             const int label = labelFrom(req.matches[1]);
             const json body = json::parse(req.body, nullptr, false);
             if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
               throw ApiError(400, "send {\"name\": \"...\"} as JSON");
             }
             const std::string name = body["name"].get<std::string>();
             checkName(name);
             onWorker(s, [label, name](FaceService& f) { return f.startRename(label, name); }).wait();
             afterChange(s);
             sendJson(res, 200, {{"label", label}, {"name", name}});
           }));
}

// The gallery bundle (docs/site.md): what another board imports.
void addGallery(httplib::Server& http, ServerState& s) {
  http.Get("/api/people/export", guarded([&s](const httplib::Request&, httplib::Response& res) {
             const std::string bundle =
                 onWorker(s, [](FaceService&) { return zvesite::bundleText(zvesite::readGallery()); });
             res.set_header("Cache-Control", "no-store");
             res.set_header("Content-Disposition", "attachment; filename=\"gallery.json\"");
             res.set_content(bundle, "application/json");
           }));

  // ?replace=1: the bundle's people only; ?new_labels=1: a label that is
  // another name here gets a new one (else 409).
  http.Post("/api/people/import", keyed(s, [&s](const httplib::Request& req, httplib::Response& res) {
              zvesite::ImportOptions options;
              options.replace = flag(req, "replace");
              options.newLabels = flag(req, "new_labels");
              zvesite::Gallery bundle;
              try {
                bundle = zvesite::parseBundle(req.body, "the bundle");
              } catch (const zvesite::BundleError& e) {
                throw ApiError(req.body.size() > zvesite::kBundleLimit ? 413 : 422, e.what());
              }
              const auto [r, model] = onWorker(s, [&s, &bundle, options](FaceService& f) {
                const zvesite::ImportResult result = zvesite::importGallery(bundle, options);
                if (result.changed) changedHere(s);
                return std::make_pair(result, f.modelReady());
              });
              s.people = r.people;
              s.model = model;
              json relabelled = json::array();
              for (const auto& [from, to] : r.relabelled) relabelled.push_back({{"from", from}, {"to", to}});
              sendJson(res, 200,
                       {{"added", r.added},
                        {"updated", r.updated},
                        {"removed", r.removed},
                        {"rejections", r.rejections},
                        {"people", r.people},
                        {"relabelled", relabelled},
                        {"changed", r.changed}});
            }));
}

void addCamera(httplib::Server& http, ServerState& s) {
  const auto shot = [&s] {
    if (!s.camera) throw ApiError(404, "no camera: start the server with --camera SOURCE");
    Camera::Snapshot latest = s.camera->latest();
    if (latest.frame == 0) throw ApiError(503, latest.problem.empty() ? "the camera has no frame yet" : latest.problem);
    return latest;
  };
  http.Get(
      "/api/camera", guarded([shot](const httplib::Request& req, httplib::Response& res) {
        const Camera::Snapshot latest = shot();
        json body = facesJson(latest.answer);
        body["frame"] = latest.frame;
        body["running"] = latest.running;
        body["state"] = stateName(latest.state);
        body["problem"] = latest.problem;
        // ?picture=1: the JPEG these faces were found in, from the same
        // snapshot (two requests could get two frames).
        if (req.get_param_value("picture") == "1") body["jpeg"] = base64(latest.jpeg);
        body["age_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - latest.at).count();
        sendJson(res, 200, body);
      }));
  http.Get("/api/camera.jpg", guarded([shot](const httplib::Request&, httplib::Response& res) {
             const Camera::Snapshot latest = shot();
             res.set_header("Cache-Control", "no-store");
             res.set_content(reinterpret_cast<const char*>(latest.jpeg.data()), latest.jpeg.size(), "image/jpeg");
           }));
}

}  // namespace

void addRoutes(httplib::Server& http, ServerState& state) {
  http.set_payload_max_length(state.options.maxUploadBytes);
  http.set_keep_alive_timeout(5);
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) {
      sendError(res, 404, "no such page or API call");
    } else {
      sendError(res, res.status, "the request was refused (HTTP " + std::to_string(res.status) + ")");
    }
  });
  addPage(http);
  addHealth(http, state);
  addPictures(http, state);
  addPeople(http, state);
  addGallery(http, state);
  addCamera(http, state);
  addVisitorRoutes(http, state);
}

}  // namespace zveserve
