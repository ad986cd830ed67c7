#include "video/visitor_watch.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "base/options.h"

namespace zvecli {

void addVisitorOptions(CLI::App& app, VisitorWatchOptions& o) {
  app.add_flag("--visitors", o.record, "keep each track as a sighting; unknown faces grouped into visitors");
  addWhole(app, "--keep-visitors", o.keepDays, 0, 36500, "days sightings are kept (default 7; 0 keeps none)");
}

std::unique_ptr<zvehost::VisitorRecorder> openVisitorRecorder(const VisitorWatchOptions& o, const std::string& camera,
                                                              zvehost::Embedder& embedder, zvehost::CropMode mode) {
  if (!o.record) return nullptr;
  zvehost::VisitorBounds bounds;
  bounds.keepDays = static_cast<int>(o.keepDays);
  auto recorder = std::make_unique<zvehost::VisitorRecorder>(
      bounds, camera, embedder, mode, [](const std::string& note) { std::cerr << "zve-face: " << note << "\n"; });
  for (const std::string& note : recorder->store().notes()) std::cerr << "zve-face: " << note << "\n";
  return recorder;
}

std::string visitorEventJson(const zvehost::RecordedSighting& r, long frame, double time, int track) {
  if (!r.report()) return "";
  std::ostringstream line;
  line << std::fixed << std::setprecision(3) << "{\"frame\": " << frame << ", \"time\": " << time
       << ", \"event\": \"visitor\", \"group\": " << r.added.group << ", \"count\": " << r.added.groupSightings
       << ", \"new\": " << (r.added.newGroup ? "true" : "false") << ", \"sighting\": " << r.added.id
       << ", \"track\": " << track << "}";
  return line.str();
}

}  // namespace zvecli
