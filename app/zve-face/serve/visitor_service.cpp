// The server's sightings and visitors: FaceService's part of them (run on
// the worker, as every library call is).
#include <iostream>

#include "serve/face_service.h"

using namespace zvehost;

namespace zveserve {

void FaceService::keepVisitors(const VisitorBounds& bounds, const std::string& camera) {
  visitors_ = std::make_unique<VisitorRecorder>(bounds, camera, embedder_, mode_, [](const std::string& note) {
    std::cerr << "zve-face serve: " << note << std::endl;
  });
  for (const std::string& note : visitors_->store().notes()) std::cerr << "zve-face serve: " << note << std::endl;
}

VisitorStore& FaceService::visitorStore() {
  if (visitors_) return visitors_->store();
  if (!store_) {
    // Without a camera nothing is recorded here, and nothing dropped: the
    // recorder (watch --visitors, another server) keeps its own bounds.
    VisitorBounds bounds;
    bounds.expireOnOpen = false;
    store_ = std::make_unique<VisitorStore>(bounds, workingThresholds().similarity);
  }
  return *store_;
}

int FaceService::nameVisitor(long long group, const std::string& name, std::optional<int> label) {
  const int enrolled =
      zvehost::nameVisitor(visitorStore(), group, name, label, cropAugment(detector_, embedder_, mode_));
  reload();
  return enrolled;
}

int FaceService::addVisitor(long long group, int label) {
  const int enrolled = zvehost::addVisitor(visitorStore(), group, label, cropAugment(detector_, embedder_, mode_));
  reload();
  return enrolled;
}

}  // namespace zveserve
