// The server's page and JSON API, as cpp-httplib routes, and the state they
// share with the server: the worker that makes every library call, the
// camera, and the figures /api/health reports without waiting for the
// worker.
#ifndef ZVE_FACE_SERVE_ROUTES_H
#define ZVE_FACE_SERVE_ROUTES_H

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include <httplib.h>

#include "serve/api_error.h"
#include "serve/camera.h"
#include "serve/face_service.h"
#include "serve/options.h"
#include "serve/recent_keys.h"
#include "serve/worker.h"
#include "site/serve_site.h"

namespace zveserve {

struct ServerState {
  explicit ServerState(const ServeOptions& o) : options(o), worker(o.queue) {}

  const ServeOptions options;
  std::atomic<bool> ready{false};  // the networks are loaded
  std::atomic<int> people{0};
  std::atomic<bool> model{false};
  std::unique_ptr<FaceService> faces;        // made and used on the worker only; outlives it
  std::unique_ptr<zvesite::ServeSite> site;  // the broker and gallery sync; outlives the worker, whose jobs feed it
  RecentKeys keys{"ruvo/serve.keys"};        // the answers of changes made with an Idempotency-Key
  Worker worker;
  std::unique_ptr<Camera> camera;  // before the worker: stopped first
};

// Adds the page's files and every API call to http. Each resource has its
// own function in routes.cpp; a new one adds a function and a line here.
void addRoutes(httplib::Server& http, ServerState& state);

// Runs job on the worker and waits for it; 503 at once when the queue is
// full or the networks are not loaded yet.
template <class Job>
auto onWorker(ServerState& s, Job job) -> std::invoke_result_t<Job, FaceService&> {
  if (!s.ready) throw ApiError(503, "the server is still loading the networks");
  auto result = s.worker.trySubmit([&s, job]() mutable { return job(*s.faces); });
  if (!result) throw ApiError(503, "the server is busy: try again shortly");
  return result->get();
}

// After a change to the gallery made here (people, their rejections), on
// the worker: the other boards are told when the gallery sync is on (a
// failure to tell them does not undo the change; it is logged).
void changedHere(ServerState& state);
// After a change a child made (Pending...::wait): on the worker, the new
// model loaded and the other boards told. The people and whether a model
// is loaded, as then. Throws ApiError 503 when the server is stopping.
std::pair<int, bool> afterChange(ServerState& s);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_ROUTES_H
