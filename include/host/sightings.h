// Sightings made from a camera's tracks: while a track lasts its best faces
// are kept (by the quality measures: size, sharpness and landmarks that face
// the camera); when it ends, they are embedded and the track kept as one
// sighting in the visitor store (host/visitors.h), its best face as a small
// JPEG. Shared by zve-face watch --visitors and the server's camera.
#ifndef ZVE_FACE_HOST_SIGHTINGS_H
#define ZVE_FACE_HOST_SIGHTINGS_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/embedder.h"
#include "host/face_follower.h"
#include "host/people.h"
#include "host/tracker.h"
#include "host/visitors.h"

namespace zvehost {

// How good a face is to keep and show: the shorter side (up to 112 pixels),
// the sharpness (up to 12 grey levels) and how squarely it faces the camera
// (the nose between the eyes), each 0 to 1, multiplied.
double faceScore(const FaceQuality& quality, const Face& face);

// The best faces of each live track.
class SightingCollector {
 public:
  explicit SightingCollector(int keep = kSightingEmbeddings, QualityLimits limits = defaultQualityLimits())
      : keep_(keep), limits_(limits) {}
  // A face of a track in this picture, seen at `now` (seconds); kept among
  // the track's best unless it is too poor to judge.
  void face(int track, const cv::Mat& picture, const Face& face, long long now);
  // The track's sighting: its best faces embedded, the best one as a JPEG
  // (at most 240 pixels across); nullopt when none of its faces was kept.
  // The track is forgotten.
  std::optional<NewSighting> finish(int track, const Identity& decision, Embedder& embedder, CropMode mode,
                                    const std::string& camera);
  size_t tracks() const { return tracks_.size(); }

 private:
  struct Candidate {
    double score = 0;
    EnrolmentFace crop;
  };
  struct Pending {
    long long first = 0, last = 0;
    std::vector<Candidate> best;  // best first
  };
  int keep_;
  QualityLimits limits_;
  std::map<int, Pending> tracks_;
};

// Makes up an enrolment's missing samples from a group's crops (see
// VisitorAugment): each crop's face found again, then mirrored, shifted and
// scaled copies of them. A crop that is no longer a picture is passed over.
// The detector and embedder must outlive the returned function.
VisitorAugment cropAugment(Detector& detector, Embedder& embedder, CropMode mode);

// What the recorder kept of one track.
struct RecordedSighting {
  SightingAdded added;
  int track = 0;  // the tracker's track it was made of
  bool known = false;
  std::string name;
  std::string jpeg;
  // An unknown visitor to report: a new group, or one seen again (not an
  // ignored group).
  bool report() const { return !known && added.id > 0 && !added.ignored; }
};

// A camera's sightings recorded: feed it every frame's faces and every
// tracker event. A failure to write (a full disk) is told once through
// `warn` and the sighting is dropped; the camera goes on.
// The camera never waits for the store: while another holds its lock (a
// visitor being named), ended tracks' sightings wait in memory, the last
// kMaxWaiting of them (an older one dropped is told once through `warn`),
// and are written whole at a later call once the lock is free.
class VisitorRecorder {
 public:
  static constexpr size_t kMaxWaiting = 32;
  VisitorRecorder(VisitorBounds bounds, std::string camera, Embedder& embedder, CropMode mode,
                  std::function<void(const std::string&)> warn = nullptr);
  void frame(const cv::Mat& picture, const std::vector<FollowedFace>& faces, long long now = 0);
  // The sightings recorded by this call, oldest first: the waiting ones
  // that could now be written, then the ended track's.
  std::vector<RecordedSighting> event(const TrackEvent& event, long long now = 0);
  // The waiting sightings written, if the lock is free (wait: once it is).
  std::vector<RecordedSighting> flush(bool wait = false);
  size_t waiting() const { return waiting_.size(); }
  VisitorStore& store() { return store_; }

 private:
  struct Waiting {
    NewSighting sighting;
    int track = 0;
    long long now = 0;
  };
  // Writes one; false when the lock is held by another (nothing written).
  bool record(const Waiting& w, bool wait, std::vector<RecordedSighting>& out);

  VisitorStore store_;
  std::string camera_;
  Embedder& embedder_;
  CropMode mode_;
  std::function<void(const std::string&)> warn_;
  SightingCollector collector_;
  std::deque<Waiting> waiting_;
  bool warned_ = false;
  bool warnedFull_ = false;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_SIGHTINGS_H
