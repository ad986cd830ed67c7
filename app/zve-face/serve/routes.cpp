#include "serve/routes.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/common.h"
#include "host/people.h"
#include "serve/api_error.h"
#include "serve/picture.h"
#include "serve/web_assets.h"
#include "site/gallery.h"

using nlohmann::json;
using namespace zvehost;

namespace zveserve {

namespace {

constexpr int kMaxEnrolPictures = 40;
constexpr size_t kMaxNameBytes = 200;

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

// Runs job on the worker and waits for it; 503 at once when the queue is
// full or the networks are not loaded yet.
template <class Job>
auto onWorker(ServerState& s, Job job) -> std::invoke_result_t<Job, FaceService&> {
  if (!s.ready) throw ApiError(503, "the server is still loading the networks");
  auto result = s.worker.trySubmit([&s, job]() mutable { return job(*s.faces); });
  if (!result) throw ApiError(503, "the server is busy: try again shortly");
  return result->get();
}

// After a change to the gallery made here, on the worker: the other boards
// are told (a failure to tell them does not undo the change).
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
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      sendError(res, 500, e.what());
    }
  };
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

  http.Post("/api/enrol", guarded([&s](const httplib::Request& req, httplib::Response& res) {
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
              FaceService::PendingEnrol pending = onWorker(s, [name, label, pictures, maxPixels](FaceService& f) {
                return f.startEnrol(name, label, pictures, maxPixels);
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
                        {"added_to_existing", a.addedToExisting}});
            }));
}

void addPeople(httplib::Server& http, ServerState& s) {
  http.Get("/api/people", guarded([&s](const httplib::Request&, httplib::Response& res) {
             const std::vector<Person> people = onWorker(s, [](FaceService& f) { return f.people(); });
             s.people = static_cast<int>(people.size());
             sendJson(res, 200, peopleJson(people));
           }));

  http.Delete(R"(/api/people/([^/]+))", guarded([&s](const httplib::Request& req, httplib::Response& res) {
                const int label = labelFrom(req.matches[1]);
                FaceService::PendingRemoval pending =
                    onWorker(s, [label](FaceService& f) { return f.startRemove(label); });
                const RemovalResult removed = pending.wait();
                const auto [people, model] = afterChange(s);
                s.people = people;
                s.model = model;
                sendJson(res, 200, {{"label", label}, {"removed_embeddings", removed.embeddings}, {"people", people}});
              }));

  http.Put(R"(/api/people/([^/]+))", guarded([&s](const httplib::Request& req, httplib::Response& res) {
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
  http.Post("/api/people/import", guarded([&s](const httplib::Request& req, httplib::Response& res) {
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
}

}  // namespace zveserve
