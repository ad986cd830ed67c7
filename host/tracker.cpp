#include "host/tracker.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace zvehost {

namespace {

// The vote counts "who" only: a known label, or -1 for a stranger.
int voteKey(const Identity& id) { return id.known ? id.label : -1; }

cv::Point2d centre(const cv::Rect2d& r) { return {r.x + r.width / 2.0, r.y + r.height / 2.0}; }

}  // namespace

const char* eventName(TrackEvent::Kind kind) {
  switch (kind) {
    case TrackEvent::Kind::kAppeared: return "appeared";
    case TrackEvent::Kind::kNamed: return "named";
    case TrackEvent::Kind::kLeft: return "left";
  }
  return "?";
}

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  if (!(a.width > 0) || !(a.height > 0) || !(b.width > 0) || !(b.height > 0)) return 0.0;
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (!(w > 0) || !(h > 0)) return 0.0;
  const double inter = w * h;
  return inter / (a.area() + b.area() - inter);
}

Tracker::Tracker(TrackerOptions options) : options_(options) {
  options_.maxMissed = std::max(0, options_.maxMissed);
  options_.reidentifyEvery = std::max(1, options_.reidentifyEvery);
  options_.voteWindow = std::max(1, options_.voteWindow);
}

cv::Rect2d Tracker::expectedBox(const Track& t, long frame) {
  const double ahead = static_cast<double>(frame - t.lastSeen);
  return cv::Rect2d(t.box.x + t.velocity.x * ahead, t.box.y + t.velocity.y * ahead, t.box.width, t.box.height);
}

std::vector<int> Tracker::update(long frame, const std::vector<cv::Rect2d>& detections) {
  frame_ = frame;
  // Greedy assignment, best overlap first: with boxes of faces (which the
  // detector keeps apart by its own suppression) it settles the same pairs
  // an optimal assignment would, bar contrived ties.
  std::vector<std::tuple<double, size_t, size_t>> pairs;  // overlap, track, detection
  for (size_t t = 0; t < tracks_.size(); ++t) {
    const cv::Rect2d expected = expectedBox(tracks_[t], frame);
    for (size_t d = 0; d < detections.size(); ++d) {
      const double o = overlap(expected, detections[d]);
      if (o >= options_.minOverlap) pairs.emplace_back(o, t, d);
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::vector<int> owner(detections.size(), 0);
  std::vector<bool> trackTaken(tracks_.size(), false);
  for (const auto& [o, t, d] : pairs) {
    if (trackTaken[t] || owner[d] != 0) continue;
    trackTaken[t] = true;
    owner[d] = tracks_[t].id;
    continueTrack(tracks_[t], detections[d], frame);
  }
  // Tracks without a detection this frame: missed, or gone.
  std::vector<Track> kept;
  kept.reserve(tracks_.size() + detections.size());
  for (size_t t = 0; t < tracks_.size(); ++t) {
    Track& track = tracks_[t];
    if (!trackTaken[t]) {
      track.missed = static_cast<int>(frame - track.lastSeen);
      if (track.missed > options_.maxMissed) {
        events_.push_back({TrackEvent::Kind::kLeft, track.id, track.box, track.identity});
        continue;
      }
    }
    kept.push_back(std::move(track));
  }
  tracks_ = std::move(kept);
  // Detections nobody claimed start tracks.
  for (size_t d = 0; d < detections.size(); ++d) {
    if (owner[d] != 0) continue;
    Track track;
    track.id = nextId_++;
    track.box = detections[d];
    track.firstFrame = track.lastSeen = frame;
    track.detections = 1;
    owner[d] = track.id;
    events_.push_back({TrackEvent::Kind::kAppeared, track.id, track.box, Identity{}});
    tracks_.push_back(std::move(track));
  }
  return owner;
}

void Tracker::continueTrack(Track& track, const cv::Rect2d& box, long frame) {
  const double frames = static_cast<double>(std::max(1L, frame - track.lastSeen));
  const cv::Point2d step = (centre(box) - centre(track.box)) * (1.0 / frames);
  track.velocity = track.detections > 1 ? 0.5 * track.velocity + 0.5 * step : step;
  if (track.missed > 0) track.reacquired = true;
  track.box = box;
  track.lastSeen = frame;
  track.missed = 0;
  ++track.detections;
}

void Tracker::follow(long frame, const std::vector<std::pair<int, cv::Rect2d>>& found) {
  frame_ = frame;
  for (const auto& [id, box] : found) {
    Track* t = findMutable(id);
    if (t != nullptr && t->lastSeen < frame) continueTrack(*t, box, frame);
  }
}

const Track* Tracker::find(int id) const {
  for (const Track& t : tracks_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

Track* Tracker::findMutable(int id) { return const_cast<Track*>(static_cast<const Tracker*>(this)->find(id)); }

bool Tracker::wantsIdentity(int id) const {
  const Track* t = find(id);
  if (t == nullptr || t->lastSeen != frame_) return false;
  if (!t->identified || t->reacquired) return true;
  // A young vote is filled faster, so that a first wrong answer is
  // outvoted within a fraction of a second.
  const int every = static_cast<int>(t->votes.size()) < std::min(3, options_.voteWindow)
                        ? std::max(1, options_.reidentifyEvery / 4)
                        : options_.reidentifyEvery;
  if (frame_ - t->lastIdentifiedFrame >= every) return true;
  return t->box.area() >= t->identifiedArea * options_.growthToReidentify;
}

void Tracker::addIdentity(int id, const Identity& result) {
  Track* t = findMutable(id);
  if (t == nullptr) return;
  if (t->reacquired && t->identified && voteKey(result) != voteKey(t->identity)) t->votes.clear();
  t->reacquired = false;
  t->votes.push_back(result);
  while (static_cast<int>(t->votes.size()) > options_.voteWindow) t->votes.pop_front();
  t->lastIdentifiedFrame = frame_;
  t->identifiedArea = t->box.area();
  vote(*t);
}

void Tracker::vote(Track& t) {
  std::map<int, int> counts;
  for (const Identity& v : t.votes) ++counts[voteKey(v)];
  // The current decision stands unless another has strictly more votes:
  // a tie never changes the name.
  const bool had = t.identified;
  const int current = had ? voteKey(t.identity) : 0;
  int winner = had && counts.count(current) ? current : voteKey(t.votes.back());
  for (const auto& [key, n] : counts) {
    if (n > counts[winner]) winner = key;
  }
  Identity decided;
  double probability = 0, similarity = 0;
  int n = 0;
  for (const Identity& v : t.votes) {
    if (voteKey(v) != winner) continue;
    decided = v;  // the latest of the winner's results gives label and name
    probability += v.probability;
    similarity += v.similarity;
    ++n;
  }
  decided.probability = probability / n;
  decided.similarity = similarity / n;
  t.identity = decided;
  t.identified = true;
  if (!had || voteKey(decided) != current) {
    events_.push_back({TrackEvent::Kind::kNamed, t.id, t.box, decided});
  }
}

void Tracker::finish() {
  for (const Track& t : tracks_) events_.push_back({TrackEvent::Kind::kLeft, t.id, t.box, t.identity});
  tracks_.clear();
}

std::vector<TrackEvent> Tracker::takeEvents() {
  std::vector<TrackEvent> out;
  out.swap(events_);
  return out;
}

}  // namespace zvehost
