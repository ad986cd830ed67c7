#include "serve/face_service.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "serve/api_error.h"
#include "host/files.h"
#include "host/pipeline.h"
#include "serve/picture.h"
#include "site/gallery.h"

using namespace zvehost;

namespace zveserve {

FaceService::FaceService(CropMode mode, const DecisionThresholds& thresholds)
    : mode_(mode), recogniser_(thresholds) {
  ensureDataDir();  // a folder the server cannot write is reported at start
  model_ = stamp(kSvmModel);
  names_ = stamp(kNamesFile);
}

FaceService::FileStamp FaceService::stamp(const char* path) {
  FileStamp s;
  struct stat st;
  if (::stat(path, &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

void FaceService::reload() {
  // Stamps first: a change made while reloading is seen next time.
  model_ = stamp(kSvmModel);
  names_ = stamp(kNamesFile);
  rejections_ = stamp(kRejectionsFile);
  recogniser_.reload();
}

void FaceService::refresh() {
  if (!(stamp(kSvmModel) == model_) || !(stamp(kNamesFile) == names_) || !(stamp(kRejectionsFile) == rejections_)) {
    reload();
  }
}

bool FaceService::modelReady() {
  refresh();
  return recogniser_.ready();
}

PictureAnswer FaceService::identify(const cv::Mat& picture) {
  refresh();
  PictureAnswer answer;
  answer.width = picture.cols;
  answer.height = picture.rows;
  IdentifyOptions options;
  options.crop = mode_;
  for (const IdentifiedFace& f : identifyPicture(recogniser_, detector_, embedder_, picture, options)) {
    answer.faces.push_back({f.box, f.identity});
  }
  return answer;
}

PictureAnswer FaceService::identify(const std::string& encoded, long long maxPixels) {
  return identify(decodePicture(encoded, maxPixels));
}

FollowAnswer FaceService::follow(const cv::Mat& frame, int detectEvery) {
  const FileStamp model = model_, names = names_;
  refresh();
  FollowAnswer answer;
  if (!follower_ || !(model == model_) || !(names == names_) || detectEvery != followEvery_) {
    if (follower_) {
      follower_->tracker().finish();  // the old tracks leave
      answer.events = follower_->tracker().takeEvents();
    }
    FollowOptions options;
    options.mode = mode_;
    options.detectEvery = detectEvery;
    follower_ = std::make_unique<FaceFollower>(detector_, embedder_, recogniser_, options);
    followEvery_ = detectEvery;
  }
  answer.picture.width = frame.cols;
  answer.picture.height = frame.rows;
  const std::vector<FollowedFace> followed = follower_->process(frame, letterbox(frame));
  if (visitors_) visitors_->frame(frame, followed);
  for (const FollowedFace& f : followed) {
    const Track* track = follower_->tracker().find(f.track);
    FaceAnswer a;
    a.box = clippedBox(f.face.box, frame);
    if (track != nullptr && track->identified) a.identity = track->identity;
    else a.identity.quality = f.quality;
    answer.picture.faces.push_back(a);
  }
  for (TrackEvent& e : follower_->tracker().takeEvents()) answer.events.push_back(std::move(e));
  for (const TrackEvent& e : answer.events) {
    if (auto seen = visitors_ ? visitors_->event(e) : std::nullopt) answer.visitors.push_back(*seen);
  }
  return answer;
}

namespace {

// The label under which name holds these samples, one after the other, as
// an enrolment appends them (the feature file's text rounds them).
std::optional<std::pair<int, bool>> enrolledAlready(const std::string& name, std::optional<int> label,
                                                    const std::vector<Embedding>& samples) {
  const std::string stored = trimmedName(name);
  zvesite::Gallery gallery;
  try {
    gallery = zvesite::readGallery();
  } catch (const HostError&) {
    return std::nullopt;  // the enrolment itself then says what is wrong
  }
  for (const zvesite::GalleryPerson& p : gallery.people) {
    if (p.name != stored || (label && p.label != *label) || p.embeddings.size() < samples.size()) continue;
    for (size_t start = 0; start + samples.size() <= p.embeddings.size(); ++start) {
      bool same = true;
      for (size_t i = 0; i < samples.size() && same; ++i) {
        for (size_t k = 0; k < samples[i].size() && same; ++k) {
          same = std::fabs(p.embeddings[start + i][k] - samples[i][k]) <= 1e-4f;
        }
      }
      if (same) return std::make_pair(p.label, p.embeddings.size() > samples.size());
    }
  }
  return std::nullopt;
}

}  // namespace

EnrolAnswer FaceService::enrol(const std::string& name, std::optional<int> label, const std::vector<Encoded>& pictures,
                               long long maxPixels, bool largest, bool retry) {
  try {
    if (label) refuseLabelOfAnotherName(*label, name);  // before any picture is decoded
    // Each picture decoded when the pipeline asks for it, and released
    // before the next.
    DecodedPictures source(pictures.size(), [&pictures, maxPixels](size_t i) {
      try {
        return decodePicture(*pictures[i].bytes, maxPixels);
      } catch (const ApiError& e) {
        throw ApiError(e.status(), "picture '" + pictures[i].filename + "': " + e.what());
      }
    });
    EnrolmentOptions options;
    options.crop = mode_;
    options.largestOfSeveral = largest;
    std::string several;  // the first picture skipped for its faces
    const EnrolmentSamples made =
        enrolmentSamples(detector_, embedder_, source, options, [&](const EnrolmentPicture& p) {
          if (p.outcome == EnrolmentPicture::Outcome::kSeveralFaces && several.empty()) {
            several = "picture '" + pictures[p.index].filename + "' shows " + std::to_string(p.faces) + " faces";
          }
          return true;
        });
    if (made.samples.empty()) {
      if (made.severalFaces > 0) {
        throw ApiError(422, several + (made.severalFaces > 1 ? " (and " + std::to_string(made.severalFaces - 1) +
                                                                   " more pictures of several faces)"
                                                             : "") +
                                ": enrolment takes pictures of one face, or the largest face of each with "
                                "?largest=1; nothing enrolled");
      }
      throw ApiError(422, made.poorFace > 0 ? "no picture shows a face clear enough to enrol (" +
                                                  std::to_string(made.poorFace) + " too small or blurred); nothing enrolled"
                                            : "no face found in any picture; nothing enrolled");
    }
    EnrolmentResult result;
    const auto already = retry ? enrolledAlready(name, label, made.samples) : std::nullopt;
    if (already) {
      result.label = already->first;
      result.name = trimmedName(name);
      result.addedToExisting = already->second;
    } else {
      result = enrolPerson(label, name, made.samples);
      reload();
    }
    EnrolAnswer answer;
    answer.label = result.label;
    answer.name = result.name;
    answer.severalFaces = made.severalFaces;
    answer.pictures = made.pictures;
    answer.embeddings = static_cast<int>(made.samples.size());
    answer.fromFrames = answer.embeddings - made.augmented;
    answer.withoutFace = made.noFace;
    answer.poorFace = made.poorFace;
    answer.addedToExisting = result.addedToExisting;
    return answer;
  } catch (const LabelConflict& e) {
    throw ApiError(409, e.what());
  }
}

std::vector<Person> FaceService::people() { return listPeople(); }

RemovalResult FaceService::remove(int label) {
  const RemovalResult r = removePerson(label);
  reload();
  return r;
}

void FaceService::rename(int label, const std::string& name) {
  renamePerson(label, name);
  reload();
}

}  // namespace zveserve
