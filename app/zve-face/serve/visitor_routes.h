// The server's sightings and visitors: the API calls on them (docs/visitors.md)
// and the camera's recording of them.
#ifndef ZVE_FACE_SERVE_VISITOR_ROUTES_H
#define ZVE_FACE_SERVE_VISITOR_ROUTES_H

#include <httplib.h>

#include "serve/routes.h"

namespace zveserve {

//   GET    /api/visitors                  the groups of unknown sightings
//   POST   /api/visitors/ID/name          {"name": "...", "label": N}: enrolled as a new person
//   POST   /api/visitors/ID/add           {"label": N}: added to an enrolled person
//   POST   /api/visitors/ID/ignore        never reported again
//   DELETE /api/visitors/ID               forgotten, pictures deleted
//   GET    /api/sightings[?limit=N]       the sightings, newest first
//   GET    /api/sightings/ID/crop.jpg     a sighting's best face
//   POST   /api/sightings/ID/reject       "not this person"
//   DELETE /api/sightings/ID              forgotten, its picture deleted
void addVisitorRoutes(httplib::Server& http, ServerState& state);

// With a camera, on the worker: its tracks are kept as sightings from now on
// (for --keep-visitors days; 0 keeps none).
void keepVisitors(ServerState& state);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_VISITOR_ROUTES_H
