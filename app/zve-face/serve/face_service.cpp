#include "serve/face_service.h"

#include <sys/stat.h>

#include "serve/api_error.h"
#include "host/files.h"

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
  recogniser_.reload();
}

void FaceService::refresh() {
  if (!(stamp(kSvmModel) == model_) || !(stamp(kNamesFile) == names_)) reload();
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
  for (const Face& face : detector_.detect(picture)) {
    FaceAnswer f;
    f.box = clippedBox(face.box, picture);
    f.identity = identifyFace(recogniser_, embedder_, picture, face, mode_, measureFace(picture, face),
                              defaultQualityLimits());
    answer.faces.push_back(f);
  }
  return answer;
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
  for (const FollowedFace& f : follower_->process(frame, letterbox(frame))) {
    const Track* track = follower_->tracker().find(f.track);
    FaceAnswer a;
    a.box = clippedBox(f.face.box, frame);
    if (track != nullptr && track->identified) a.identity = track->identity;
    else a.identity.quality = f.quality;
    answer.picture.faces.push_back(a);
  }
  for (TrackEvent& e : follower_->tracker().takeEvents()) answer.events.push_back(std::move(e));
  return answer;
}

EnrolAnswer FaceService::enrol(const std::string& name, std::optional<int> label,
                               const std::vector<cv::Mat>& pictures) {
  EnrolAnswer answer;
  answer.name = name;
  answer.pictures = static_cast<int>(pictures.size());
  const std::vector<Person> enrolled = listPeople();
  answer.label = label ? *label : unusedLabel(enrolled);
  for (const Person& p : enrolled) {
    if (p.label == answer.label && p.name != name) {
      throw ApiError(409, "label " + std::to_string(p.label) + " is enrolled as '" + p.name + "'");
    }
  }

  std::vector<size_t> chosen;
  const size_t n = pictures.size();
  for (size_t i = 0; i < std::min(n, static_cast<size_t>(kEnrolSamples)); ++i) {
    chosen.push_back(n <= static_cast<size_t>(kEnrolSamples) ? i : i * n / kEnrolSamples);
  }
  std::vector<EnrolmentFace> faces;
  for (size_t i : chosen) {
    const std::vector<Face> found = detector_.detect(pictures[i]);
    if (found.empty()) {
      ++answer.withoutFace;
      continue;
    }
    const Face* largest = &found[0];
    for (const Face& f : found) {
      if (f.box.area() > largest->box.area()) largest = &f;
    }
    faces.push_back({pictures[i], *largest});
  }
  if (faces.empty()) throw ApiError(422, "no face found in any picture; nothing enrolled");

  int augmented = 0;
  const std::vector<Embedding> samples = enrolmentEmbeddings(embedder_, faces, mode_, augmented);
  const EnrolmentResult result = enrolPerson(answer.label, name, samples);
  reload();
  answer.embeddings = static_cast<int>(samples.size());
  answer.fromFrames = answer.embeddings - augmented;
  answer.addedToExisting = result.addedToExisting;
  return answer;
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
