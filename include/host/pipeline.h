// The steps every host takes from pictures to a decision, written once:
// which face of a picture counts, whether it is good enough, enrolment of a
// person from pictures taken one at a time, and identification of every face
// of a picture. zve-face's enrol, identify and evaluate, the server and the
// video commands call these, so that they cannot drift apart.
//
// Not thread-safe: the detector, the embedder and the recogniser wrap the
// library, whose calls must not overlap.
#ifndef ZVE_FACE_HOST_PIPELINE_H
#define ZVE_FACE_HOST_PIPELINE_H

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/embedder.h"
#include "host/people.h"
#include "host/quality.h"
#include "host/recognition.h"

namespace zvehost {

// The largest face by box area (the first of equals); nullptr for none.
const Face* largestFace(const std::vector<Face>& faces);

// Which of count items to take when at most wanted are wanted: all of them
// when count <= wanted, else wanted indices spread evenly, in order.
std::vector<size_t> spreadEvenly(size_t count, size_t wanted);

// Detection as the pipeline does it: Detector::detectStill at zoom when
// zoom > 1, Detector::detect otherwise.
std::vector<Face> detectFaces(Detector& detector, const cv::Mat& picture, double zoom);

// The face with a margin of one box side around it, at most 600 pixels
// across, and the face's box and landmarks moved into it: enough for every
// augmented copy of enrolmentEmbeddings, small enough to keep while the
// pictures it came from are released.
EnrolmentFace cropAroundFace(const cv::Mat& picture, const Face& face);

// Pictures handed to enrolment one at a time: each is decoded when asked
// for and released by the caller before the next is asked for, so that a
// request of many large pictures never holds more than one decoded.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The next picture, 8-bit BGR, into picture (which the caller has
  // released); false after the last. An empty picture stands for one that
  // could not be read and is skipped (kUnreadable). May throw (HostError, or
  // the caller's own error type) to end the enrolment with nothing written.
  virtual bool next(cv::Mat& picture) = 0;
};

// A PictureSource of count pictures, picture i made by decode(i) when it is
// its turn: pictures in files, or in a request's body.
class DecodedPictures : public PictureSource {
 public:
  DecodedPictures(size_t count, std::function<cv::Mat(size_t)> decode) : count_(count), decode_(std::move(decode)) {}
  bool next(cv::Mat& picture) override {
    if (next_ >= count_) return false;
    picture = decode_(next_++);
    return true;
  }

 private:
  size_t count_;
  size_t next_ = 0;
  std::function<cv::Mat(size_t)> decode_;
};

struct EnrolmentOptions {
  CropMode crop = CropMode::kAligned;  // the crop identification in this folder uses
  double zoom = 0.0;                   // see detectFaces
  // A picture with several faces gives its largest one; false: it is skipped.
  bool largestOfSeveral = true;
  QualityLimits limits = defaultQualityLimits();  // faces below them are skipped
};

// What enrolment made of one picture.
struct EnrolmentPicture {
  enum class Outcome { kUsed, kNoFace, kSeveralFaces, kPoorFace, kUnreadable };
  size_t index = 0;  // 0 for the source's first picture
  Outcome outcome = Outcome::kNoFace;
  int faces = 0;             // faces found
  std::array<int, 4> box{};  // the face taken or judged (clipped), when faces > 0
  std::string quality;       // qualityProblem for kPoorFace
};

// Told about each picture once it has been looked at; returning false ends
// the enrolment there (nothing is written: enrolmentSamples returns no
// samples and stopped set).
using EnrolmentWatcher = std::function<bool(const EnrolmentPicture&)>;

// The embeddings of one person, ready for enrolPerson.
struct EnrolmentSamples {
  std::vector<Embedding> samples;  // kEnrolSamples of them, or none when no picture was usable
  int pictures = 0;                // pictures looked at
  int used = 0;                    // pictures the samples come from
  int augmented = 0;               // samples that are mirrored / shifted / scaled copies
  int noFace = 0, severalFaces = 0, poorFace = 0, unreadable = 0;
  bool stopped = false;  // the watcher ended it
};

// Chooses the faces, augments and embeds: every picture of source is taken
// in turn, its faces detected, the largest chosen (a picture of several
// skipped unless largestOfSeveral), judged against the quality limits and
// embedded; then the picture is released. With kEnrolSamples usable faces
// or more, the samples are the embeddings of kEnrolSamples of them spread
// evenly, in order; with fewer, each face is used once and then in mirrored,
// shifted and scaled copies (enrolmentEmbeddings) up to kEnrolSamples.
// Holds at most one decoded picture and kEnrolSamples faces cut out by
// cropAroundFace at any time. Writes nothing to the folder.
EnrolmentSamples enrolmentSamples(Detector& detector, Embedder& embedder, PictureSource& source,
                                  const EnrolmentOptions& options, const EnrolmentWatcher& watcher = {});

// Enrolment from pictures in one call: enrolmentSamples, then enrolPerson
// (label given, or chosen under the lock when not). Throws HostError, when
// no picture shows a usable face, with nothing written, or what enrolPerson
// throws (LabelConflict for a label of another name). The samples' counts
// come back in *samples when given.
EnrolmentResult enrolFromPictures(Detector& detector, Embedder& embedder, PictureSource& source,
                                  std::optional<int> label, const std::string& name, const EnrolmentOptions& options,
                                  EnrolmentSamples* samples = nullptr, const EnrolmentWatcher& watcher = {});

struct IdentifyOptions {
  CropMode crop = CropMode::kAligned;  // as the people were enrolled
  double zoom = 0.0;                   // see detectFaces
  QualityLimits limits = defaultQualityLimits();
};

// One face of a picture with its decision.
struct IdentifiedFace {
  Face face;
  std::array<int, 4> box{};  // clipped to the picture (left, top, right, bottom)
  FaceQuality quality;
  Identity identity;  // identity.quality set (label -1) for a face too poor to judge
};

// Every face of the picture, in the detector's order: measured once,
// judged against the limits, and the ones good enough embedded and
// identified (identifyFace).
std::vector<IdentifiedFace> identifyPicture(const Recogniser& recogniser, Detector& detector, Embedder& embedder,
                                            const cv::Mat& picture, const IdentifyOptions& options);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_PIPELINE_H
