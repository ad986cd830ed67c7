#include "host/pipeline.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace zvehost {

std::vector<size_t> spreadEvenly(size_t count, size_t wanted) {
  std::vector<size_t> chosen;
  for (size_t i = 0; i < std::min(count, wanted); ++i) chosen.push_back(count <= wanted ? i : i * count / wanted);
  return chosen;
}

const Face* largestFace(const std::vector<Face>& faces) {
  const Face* largest = nullptr;
  for (const Face& f : faces) {
    if (largest == nullptr || f.box.area() > largest->box.area()) largest = &f;
  }
  return largest;
}

std::vector<Face> detectFaces(Detector& detector, const cv::Mat& picture, double zoom) {
  return zoom > 1.0 ? detector.detectStill(picture, zoom) : detector.detect(picture);
}

EnrolmentFace cropAroundFace(const cv::Mat& picture, const Face& face) {
  const double side = std::max(face.box.width, face.box.height);
  const cv::Rect region = cv::Rect(cv::Rect2d(face.box.x - side, face.box.y - side, face.box.width + 2 * side,
                                              face.box.height + 2 * side)) &
                          cv::Rect(0, 0, picture.cols, picture.rows);
  if (region.area() <= 0) return {picture.clone(), face};
  EnrolmentFace kept{picture(region).clone(), face};
  const double f = std::min(1.0, 600.0 / std::max(region.width, region.height));
  if (f < 1.0) cv::resize(kept.picture, kept.picture, cv::Size(), f, f, cv::INTER_AREA);
  auto move = [&](const cv::Point2d& p) { return cv::Point2d((p.x - region.x) * f, (p.y - region.y) * f); };
  kept.face.box = cv::Rect2d(move(face.box.tl()), cv::Size2d(face.box.width * f, face.box.height * f));
  for (auto& p : kept.face.landmarks) p = move(p);
  return kept;
}

EnrolmentSamples enrolmentSamples(Detector& detector, Embedder& embedder, PictureSource& source,
                                  const EnrolmentOptions& options, const EnrolmentWatcher& watcher) {
  EnrolmentSamples out;
  // Every usable face's own embedding; the faces themselves only while
  // fewer than kEnrolSamples are usable (beyond that no copy is made).
  std::vector<Embedding> plain;
  std::vector<EnrolmentFace> kept;
  for (size_t index = 0;; ++index) {
    EnrolmentPicture seen;
    seen.index = index;
    {
      cv::Mat picture;
      if (!source.next(picture)) break;
      ++out.pictures;
      if (picture.empty()) {
        seen.outcome = EnrolmentPicture::Outcome::kUnreadable;
        ++out.unreadable;
        if (watcher && !watcher(seen)) {
          out.stopped = true;
          return out;
        }
        continue;
      }
      const std::vector<Face> faces = detectFaces(detector, picture, options.zoom);
      seen.faces = static_cast<int>(faces.size());
      const Face* face = largestFace(faces);
      if (face == nullptr) {
        seen.outcome = EnrolmentPicture::Outcome::kNoFace;
        ++out.noFace;
      } else {
        seen.box = clippedBox(face->box, picture);
        seen.quality = qualityProblem(measureFace(picture, *face), options.limits);
        if (faces.size() > 1 && !options.largestOfSeveral) {
          seen.outcome = EnrolmentPicture::Outcome::kSeveralFaces;
          seen.quality.clear();
          ++out.severalFaces;
        } else if (!seen.quality.empty()) {
          seen.outcome = EnrolmentPicture::Outcome::kPoorFace;
          ++out.poorFace;
        } else {
          seen.outcome = EnrolmentPicture::Outcome::kUsed;
          plain.push_back(embedder.embed(picture, *face, options.crop));
          if (kept.size() < static_cast<size_t>(kEnrolSamples)) kept.push_back(cropAroundFace(picture, *face));
        }
      }
    }  // the picture is released here, before the watcher or the next one
    if (watcher && !watcher(seen)) {
      out.stopped = true;
      return out;
    }
  }
  const size_t usable = plain.size();
  if (usable == 0) return out;
  if (usable >= static_cast<size_t>(kEnrolSamples)) {
    for (size_t s : spreadEvenly(usable, kEnrolSamples)) out.samples.push_back(plain[s]);
    out.used = kEnrolSamples;
  } else {
    out.samples = enrolmentEmbeddings(embedder, kept, options.crop, out.augmented, &plain);
    out.used = static_cast<int>(usable);
  }
  return out;
}

EnrolmentResult enrolFromPictures(Detector& detector, Embedder& embedder, PictureSource& source,
                                  std::optional<int> label, const std::string& name, const EnrolmentOptions& options,
                                  EnrolmentSamples* samples, const EnrolmentWatcher& watcher) {
  // The cheap refusals first, before any picture is decoded.
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError(problem);
  if (label) refuseLabelOfAnotherName(*label, name);
  EnrolmentSamples made = enrolmentSamples(detector, embedder, source, options, watcher);
  if (samples != nullptr) *samples = made;
  if (made.stopped) throw HostError("enrolment stopped; nothing enrolled");
  if (made.samples.empty()) throw HostError("no picture with one clear face; nothing enrolled");
  return enrolPerson(label, name, made.samples);
}

std::vector<IdentifiedFace> identifyPicture(const Recogniser& recogniser, Detector& detector, Embedder& embedder,
                                            const cv::Mat& picture, const IdentifyOptions& options) {
  std::vector<IdentifiedFace> out;
  for (const Face& face : detectFaces(detector, picture, options.zoom)) {
    IdentifiedFace f;
    f.face = face;
    f.box = clippedBox(face.box, picture);
    f.quality = measureFace(picture, face);
    f.identity = identifyFace(recogniser, embedder, picture, face, options.crop, f.quality, options.limits);
    out.push_back(f);
  }
  return out;
}

}  // namespace zvehost
