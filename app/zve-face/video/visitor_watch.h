// watch --visitors: the camera's tracks kept as sightings (host/sightings.h),
// and the visitor events they give: a new visitor group, or one seen again.
#ifndef ZVE_FACE_VIDEO_VISITOR_WATCH_H
#define ZVE_FACE_VIDEO_VISITOR_WATCH_H

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/sightings.h"

namespace zvecli {

struct VisitorWatchOptions {
  bool record = false;     // --visitors
  long long keepDays = 7;  // --keep-visitors DAYS
};

// --visitors and --keep-visitors DAYS.
void addVisitorOptions(CLI::App& app, VisitorWatchOptions& o);

// The recorder, or nullptr without --visitors. Notes go to stderr.
std::unique_ptr<zvehost::VisitorRecorder> openVisitorRecorder(const VisitorWatchOptions& o, const std::string& camera,
                                                              zvehost::Embedder& embedder, zvehost::CropMode mode);

// The events line of a recorded sighting that is to be reported, "" otherwise:
// {"frame", "time", "event": "visitor", "group", "count", "new", "sighting", "track"}.
std::string visitorEventJson(const zvehost::RecordedSighting& r, long frame, double time, int track);

}  // namespace zvecli

#endif  // ZVE_FACE_VIDEO_VISITOR_WATCH_H
