#include "host/sightings.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/pipeline.h"

namespace zvehost {

double faceScore(const FaceQuality& quality, const Face& face) {
  const double size = std::clamp(quality.side / 112.0, 0.0, 1.0);
  const double sharp = std::clamp(quality.sharpness / 12.0, 0.0, 1.0);
  // Landmarks: 0 and 1 the eyes, 2 the nose. A face turned aside has its
  // nose near one eye.
  const cv::Point2d& a = face.landmarks[0];
  const cv::Point2d& b = face.landmarks[1];
  const cv::Point2d& nose = face.landmarks[2];
  const double eyes = std::abs(b.x - a.x);
  double frontal = 0.5;
  if (eyes > 1e-6) {
    const double offset = std::abs(nose.x - (a.x + b.x) / 2) / eyes;  // 0 facing, 0.5 nose at an eye
    frontal = std::clamp(1.0 - 2.0 * offset, 0.05, 1.0);
  }
  return size * sharp * frontal;
}

void SightingCollector::face(int track, const cv::Mat& picture, const Face& face, long long now) {
  Pending& p = tracks_[track];
  if (p.first == 0) p.first = now;
  p.last = now;
  const FaceQuality quality = measureFace(picture, face);
  if (!qualityProblem(quality, limits_).empty()) return;  // too poor to judge: not kept either
  const double score = faceScore(quality, face);
  if (static_cast<int>(p.best.size()) >= keep_ && score <= p.best.back().score) return;
  Candidate c{score, cropAroundFace(picture, face)};
  p.best.insert(std::upper_bound(p.best.begin(), p.best.end(), c,
                                 [](const Candidate& x, const Candidate& y) { return x.score > y.score; }),
                std::move(c));
  if (static_cast<int>(p.best.size()) > keep_) p.best.pop_back();
}

std::optional<NewSighting> SightingCollector::finish(int track, const Identity& decision, Embedder& embedder,
                                                     CropMode mode, const std::string& camera) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  tracks_.erase(it);
  if (p.best.empty() || p.best[0].score <= 0) return std::nullopt;
  NewSighting s;
  s.camera = camera;
  s.first = p.first;
  s.last = p.last;
  s.known = decision.known;
  s.label = decision.label;
  s.name = decision.name;
  s.similarity = decision.similarity;
  for (const Candidate& c : p.best) {
    if (c.score > 0) s.embeddings.push_back(embedder.embed(c.crop.picture, c.crop.face, mode));
  }
  cv::Mat shown = p.best[0].crop.picture;
  const double f = std::min(1.0, 240.0 / std::max(shown.cols, shown.rows));
  if (f < 1.0) cv::resize(shown, shown, cv::Size(), f, f, cv::INTER_AREA);
  std::vector<unsigned char> jpeg;
  if (cv::imencode(".jpg", shown, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85})) s.jpeg.assign(jpeg.begin(), jpeg.end());
  return s;
}

VisitorAugment cropAugment(Detector& detector, Embedder& embedder, CropMode mode) {
  return [&detector, &embedder, mode](const std::vector<Embedding>& plain, const std::vector<std::string>& crops) {
    std::vector<EnrolmentFace> faces;
    for (const std::string& path : crops) {
      const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
      if (picture.empty()) continue;  // replaced by something that is not a picture
      const std::vector<Face> found = detector.detect(picture);
      const Face* face = largestFace(found);
      if (face != nullptr) faces.push_back({picture, *face});
    }
    std::vector<Embedding> out = plain;
    if (faces.empty()) return out;
    int augmented = 0;
    const std::vector<Embedding> made = enrolmentEmbeddings(embedder, faces, mode, augmented);
    // The copies come after the faces' own embeddings.
    for (size_t i = faces.size(); i < made.size() && out.size() < static_cast<size_t>(kEnrolSamples); ++i) {
      out.push_back(made[i]);
    }
    return out;
  };
}

VisitorRecorder::VisitorRecorder(VisitorBounds bounds, std::string camera, Embedder& embedder, CropMode mode,
                                 std::function<void(const std::string&)> warn)
    : store_(bounds, workingThresholds().similarity),
      camera_(std::move(camera)),
      embedder_(embedder),
      mode_(mode),
      warn_(std::move(warn)) {}

namespace {
long long nowOr(long long now) { return now > 0 ? now : static_cast<long long>(std::time(nullptr)); }
}  // namespace

void VisitorRecorder::frame(const cv::Mat& picture, const std::vector<FollowedFace>& faces, long long now) {
  if (store_.bounds().keepDays <= 0) return;
  now = nowOr(now);
  for (const FollowedFace& f : faces) collector_.face(f.track, picture, f.face, now);
}

std::vector<RecordedSighting> VisitorRecorder::event(const TrackEvent& e, long long now) {
  std::vector<RecordedSighting> out = flush();
  if (e.kind != TrackEvent::Kind::kLeft || store_.bounds().keepDays <= 0) return out;
  // A track whose faces were all too poor to judge leaves no sighting.
  std::optional<NewSighting> s = collector_.finish(e.track, e.identity, embedder_, mode_, camera_);
  if (!s) return out;
  Waiting w{std::move(*s), e.track, nowOr(now)};
  // Behind older waiting ones, so that sightings are kept in the order seen.
  if (waiting_.empty() && record(w, false, out)) return out;
  if (waiting_.size() >= kMaxWaiting) {
    if (!warnedFull_ && warn_) {
      warn_("the visitor store stayed busy: the oldest waiting sightings are dropped");
    }
    warnedFull_ = true;
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(w));
  return out;
}

std::vector<RecordedSighting> VisitorRecorder::flush(bool wait) {
  std::vector<RecordedSighting> out;
  while (!waiting_.empty() && record(waiting_.front(), wait, out)) waiting_.pop_front();
  if (waiting_.empty()) warnedFull_ = false;
  return out;
}

bool VisitorRecorder::record(const Waiting& w, bool wait, std::vector<RecordedSighting>& out) {
  RecordedSighting r;
  r.track = w.track;
  r.known = w.sighting.known;
  r.name = w.sighting.name;
  r.jpeg = w.sighting.jpeg;
  try {
    if (wait) {
      r.added = store_.add(w.sighting, w.now);
    } else {
      std::optional<SightingAdded> added = store_.tryAdd(w.sighting, w.now);
      if (!added) return false;
      r.added = *added;
    }
  } catch (const HostError& error) {
    // Not kept: dropped, so that a broken store does not hold up the rest.
    if (!warned_ && warn_) warn_(std::string("a sighting could not be kept: ") + error.what());
    warned_ = true;
    return true;
  }
  warned_ = false;
  out.push_back(std::move(r));
  return true;
}

}  // namespace zvehost
