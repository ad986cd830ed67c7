// The server's sightings and visitors: FaceService's part of them (run on
// the worker, as every library call is).
#include <iostream>
#include <string>
#include <utility>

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

VisitorAugment FaceService::madeAugment(long long group) {
  // The samples only when the group's own embeddings are too few, as
  // visitorSamples asks for them; a failure is thrown where it would have
  // been, in the child, after the checks that come first.
  std::vector<std::string> crops;
  const std::vector<Embedding> embeddings = visitorStore().groupEmbeddings(group, &crops);
  if (embeddings.size() >= static_cast<size_t>(kEnrolSamples)) return nullptr;
  std::vector<Embedding> samples;
  std::string failure;
  try {
    samples = cropAugment(detector_, embedder_, mode_)(embeddings, crops);
  } catch (const HostError& e) {
    failure = e.what();
  }
  return [samples = std::move(samples), failure](const std::vector<Embedding>&, const std::vector<std::string>&) {
    if (!failure.empty()) throw HostError(failure);
    return samples;
  };
}

FaceService::PendingVisitor FaceService::startNameVisitor(long long group, const std::string& name,
                                                          std::optional<int> label) {
  const VisitorAugment augment = madeAugment(group);
  VisitorStore& store = visitorStore();
  return PendingVisitor{
      ChildChange([&store, group, name, label,
                   augment] { return std::to_string(zvehost::nameVisitor(store, group, name, label, augment)); },
                  changing_)};
}

FaceService::PendingVisitor FaceService::startAddVisitor(long long group, int label) {
  const VisitorAugment augment = madeAugment(group);
  VisitorStore& store = visitorStore();
  return PendingVisitor{ChildChange(
      [&store, group, label, augment] { return std::to_string(zvehost::addVisitor(store, group, label, augment)); },
      changing_)};
}

int FaceService::PendingVisitor::wait() { return std::stoi(change.wait()); }

}  // namespace zveserve
