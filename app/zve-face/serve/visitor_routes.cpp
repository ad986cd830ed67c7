#include "serve/visitor_routes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/common.h"
#include "host/people.h"
#include "host/visitors.h"
#include "serve/api_error.h"
#include "site/url.h"

using nlohmann::json;
using namespace zvehost;

namespace zveserve {

namespace {

constexpr int kMaxSightingsListed = 1000;

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Errors as JSON: a wrong id 404, a clash 409, the rest as the API has them.
template <class Handler>
httplib::Server::Handler guarded(Handler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    const auto error = [&res](int status, const std::string& message) {
      if (status == 503) res.set_header("Retry-After", "1");
      sendJson(res, status, json{{"error", message}});
    };
    try {
      handler(req, res);
    } catch (const ApiError& e) {
      error(e.status(), e.what());
    } catch (const VisitorConflict& e) {
      error(409, e.what());
    } catch (const LabelConflict& e) {
      error(409, e.what());
    } catch (const VisitorError& e) {
      error(404, e.what());
    } catch (const NotEnrolled& e) {
      error(404, e.what());
    } catch (const HostError& e) {
      error(422, e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zve-face serve: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      error(500, e.what());
    }
  };
}

long long idFrom(const std::string& text) {
  int id = 0;
  if (!zvecli::parseLabel(text, id) || id <= 0) throw ApiError(400, "an id is a whole number > 0, not '" + text + "'");
  return id;
}

json body(const httplib::Request& req) {
  const json j = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ApiError(400, "send a JSON object");
  return j;
}

int labelIn(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > kMaxLabel) {
    throw ApiError(400, std::string(key) + " is a whole number from 0 to " + std::to_string(kMaxLabel));
  }
  return v.get<int>();
}

// A group with up to four of its crops (the sighting ids of its newest
// sightings that kept one); withCrop: the ids of every sighting that did.
json groupJson(const VisitorGroup& g, const std::set<long long>& withCrop) {
  json crops = json::array();
  for (auto it = g.sightings.rbegin(); it != g.sightings.rend() && crops.size() < 4; ++it) {
    if (withCrop.count(*it) != 0) crops.push_back(*it);
  }
  return {{"id", g.id},           {"sightings", g.sightings.size()},
          {"first", g.first},     {"last", g.last},
          {"cameras", g.cameras}, {"ignored", g.ignored},
          {"crops", crops}};
}

json sightingJson(const Sighting& s) {
  return {{"id", s.id},       {"camera", s.camera},      {"first", s.first},      {"last", s.last},
          {"known", s.known}, {"label", s.label},        {"name", s.name},        {"similarity", s.similarity},
          {"group", s.group}, {"crop", !s.crop.empty()}, {"rejected", s.rejected}};
}

}  // namespace

void keepVisitors(ServerState& s) {
  if (s.options.keepVisitors <= 0 && s.options.camera.empty()) return;
  VisitorBounds bounds;
  bounds.keepDays = static_cast<int>(s.options.keepVisitors);
  const std::string& named = s.options.site.site.cameraName;
  const std::string camera = named.empty() ? zvesite::withoutCredentials(s.options.camera) : named;
  auto job = s.worker.trySubmit([&s, bounds, camera] { s.faces->keepVisitors(bounds, camera); });
  if (job) job->get();
}

namespace {

// The groups, the sightings and a sighting's crop.
void addVisitorLists(httplib::Server& http, ServerState& s) {
  http.Get("/api/visitors", guarded([&s](const httplib::Request&, httplib::Response& res) {
             const json list = onWorker(s, [](FaceService& f) {
               VisitorStore& store = f.visitorStore();
               std::set<long long> withCrop;
               for (const Sighting& k : store.sightings()) {
                 if (!k.crop.empty()) withCrop.insert(k.id);
               }
               json out = json::array();
               for (const VisitorGroup& g : store.groups()) out.push_back(groupJson(g, withCrop));
               return out;
             });
             sendJson(res, 200, {{"visitors", list}});
           }));

  http.Get("/api/sightings", guarded([&s](const httplib::Request& req, httplib::Response& res) {
             int limit = 100;
             if (req.has_param("limit") && (!zvecli::parseLabel(req.get_param_value("limit"), limit) || limit < 1 ||
                                            limit > kMaxSightingsListed)) {
               throw ApiError(400, "limit is a whole number from 1 to " + std::to_string(kMaxSightingsListed));
             }
             const json list = onWorker(s, [limit](FaceService& f) {
               json out = json::array();
               for (const Sighting& k : f.visitorStore().sightings(static_cast<size_t>(limit))) {
                 out.push_back(sightingJson(k));
               }
               return out;
             });
             sendJson(res, 200, {{"sightings", list}});
           }));

  // A sighting's crop: a JPEG, under the token as the camera's picture is.
  http.Get(R"(/api/sightings/([^/]+)/crop\.jpg)", guarded([&s](const httplib::Request& req, httplib::Response& res) {
             const long long id = idFrom(req.matches[1]);
             const std::string path = onWorker(s, [id](FaceService& f) {
               const std::optional<Sighting> k = f.visitorStore().sighting(id);
               if (!k) throw VisitorError("no sighting " + std::to_string(id) + " (never kept, expired or forgotten)");
               if (k->crop.empty()) throw VisitorError("sighting " + std::to_string(id) + " kept no picture");
               return std::string(kVisitorsDir) + "/" + k->crop;
             });
             std::ifstream in(path, std::ios::binary);
             const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
                 static_cast<unsigned char>(jpeg[1]) != 0xD8) {
               throw ApiError(404, "the picture of sighting " + std::to_string(id) + " is missing or damaged");
             }
             res.set_header("Cache-Control", "no-store");
             res.set_header("X-Content-Type-Options", "nosniff");
             res.set_content(jpeg, "image/jpeg");
           }));
}

// Naming a group and adding it to a person: the model trains in a child
// while the worker goes on with the camera (FaceService::startNameVisitor).
void addVisitorNaming(httplib::Server& http, ServerState& s) {
  // {"name": "...", "label": N (optional)}: a new person from the group.
  http.Post(R"(/api/visitors/([^/]+)/name)", guarded([&s](const httplib::Request& req, httplib::Response& res) {
              const long long id = idFrom(req.matches[1]);
              const json j = body(req);
              if (!j.contains("name") || !j["name"].is_string()) throw ApiError(400, "send {\"name\": \"...\"}");
              const std::string name = j["name"].get<std::string>();
              const std::string problem = nameProblem(name);
              if (!problem.empty()) throw ApiError(400, problem);
              std::optional<int> label;
              if (j.contains("label")) label = labelIn(j, "label");
              FaceService::PendingVisitor pending =
                  onWorker(s, [id, name, label](FaceService& f) { return f.startNameVisitor(id, name, label); });
              const int enrolled = pending.wait();
              const auto [people, model] = afterChange(s);
              s.people = people;
              s.model = model;
              sendJson(res, 200, {{"visitor", id}, {"label", enrolled}, {"name", trimmedName(name)}});
            }));

  // {"label": N}: the group's sightings added to an enrolled person.
  http.Post(R"(/api/visitors/([^/]+)/add)", guarded([&s](const httplib::Request& req, httplib::Response& res) {
              const long long id = idFrom(req.matches[1]);
              const json j = body(req);
              if (!j.contains("label")) throw ApiError(400, "send {\"label\": N}");
              const int label = labelIn(j, "label");
              FaceService::PendingVisitor pending =
                  onWorker(s, [id, label](FaceService& f) { return f.startAddVisitor(id, label); });
              pending.wait();
              const auto [people, model] = afterChange(s);
              s.people = people;
              s.model = model;
              sendJson(res, 200, {{"visitor", id}, {"label", label}});
            }));
}

// Ignoring, forgetting and rejecting.
void addVisitorForgetting(httplib::Server& http, ServerState& s) {
  http.Post(R"(/api/visitors/([^/]+)/ignore)", guarded([&s](const httplib::Request& req, httplib::Response& res) {
              const long long id = idFrom(req.matches[1]);
              onWorker(s, [id](FaceService& f) {
                f.visitorStore().ignore(id);
                return 0;
              });
              sendJson(res, 200, {{"visitor", id}, {"ignored", true}});
            }));

  http.Delete(R"(/api/visitors/([^/]+))", guarded([&s](const httplib::Request& req, httplib::Response& res) {
                const long long id = idFrom(req.matches[1]);
                onWorker(s, [id](FaceService& f) {
                  f.visitorStore().forgetGroup(id);
                  return 0;
                });
                sendJson(res, 200, {{"visitor", id}, {"forgotten", true}});
              }));

  http.Delete(R"(/api/sightings/([^/]+))", guarded([&s](const httplib::Request& req, httplib::Response& res) {
                const long long id = idFrom(req.matches[1]);
                onWorker(s, [id](FaceService& f) {
                  f.visitorStore().forgetSighting(id);
                  return 0;
                });
                sendJson(res, 200, {{"sighting", id}, {"forgotten", true}});
              }));

  // "Not this person".
  http.Post(R"(/api/sightings/([^/]+)/reject)", guarded([&s](const httplib::Request& req, httplib::Response& res) {
              const long long id = idFrom(req.matches[1]);
              // A rejection is a change of the person: the gallery sync takes it
              // to the other boards.
              const Sighting k = onWorker(s, [&s, id](FaceService& f) {
                f.visitorStore().reject(id);
                f.reloadRejections();
                changedHere(s);
                return *f.visitorStore().sighting(id);
              });
              sendJson(res, 200, {{"sighting", id}, {"rejected", true}, {"label", k.label}, {"name", k.name}});
            }));
}

}  // namespace

void addVisitorRoutes(httplib::Server& http, ServerState& s) {
  addVisitorLists(http, s);
  addVisitorNaming(http, s);
  addVisitorForgetting(http, s);
}

}  // namespace zveserve
