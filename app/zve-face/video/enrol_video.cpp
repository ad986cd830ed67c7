// zve-face enrol --video: one person enrolled from 20 real frames spread
// over a clip, each with one clear face, instead of augmented copies of a
// few pictures.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "host/detector.h"
#include "host/embedder.h"
#include "host/face_follower.h"
#include "host/files.h"
#include "host/people.h"
#include "host/pipeline.h"
#include "host/quality.h"
#include "host/recognition.h"
#include "host/video_source.h"
#include "video/video_commands.h"
#include "video/video_common.h"

using namespace zvehost;

namespace zvecli {

const char* const kEnrolVideoUsage =
    "  zve-face enrol --video [--crop MODE] [--from S] [--to S] [--detect-every N] CLIP LABEL NAME\n"
    "      enrols one person from 20 frames spread over the clip (or its part)\n";

namespace {

// At most this many frames of the clip are examined, evenly spaced.
constexpr long kExaminedFrames = 160;
// A usable face: at least this many source pixels on its shorter side (more
// than identification needs: enrolment is what every later face is compared
// with)...
constexpr double kMinFaceSide = 48;
// ...no other face of at least this share of its area in the frame...
constexpr double kOtherFaceShare = 0.35;
// ...at most this share of its box outside the picture...
constexpr double kMaxOutside = 0.1;
// ...and sharp: good enough for identification (host/quality.h) and at
// least this share of the clip's median sharpness (motion blur, defocus).
constexpr double kShareOfMedianSharpness = 0.5;
// Frames whose face looks like someone else: cosine similarity to the
// clip's most typical face below this.
constexpr double kSamePerson = 0.5;

struct Candidate {
  long frame;
  double time;
  Face face;
  double sharpness;
  Embedding embedding;
  EnrolmentFace kept;  // the face with its surroundings, for augmented copies (cropAroundFace)
};

double outsideShare(const cv::Rect2d& box, const cv::Mat& picture) {
  const cv::Rect2d inside = box & cv::Rect2d(0, 0, picture.cols, picture.rows);
  return box.area() > 0 ? 1.0 - inside.area() / box.area() : 1.0;
}

struct EnrolVideoOptions {
  std::string clip, name;
  int label = 0;
  std::optional<CropMode> crop;
  double from = 0, to = -1;
  // The frames examined are spread over the clip, too far apart to follow a
  // face from one to the next unless the clip is short: the cascade on each.
  long long detectEvery = 1;
};

// False when --help was asked for.
bool parseEnrolVideo(int argc, char** argv, int first, EnrolVideoOptions& o) {
  std::vector<std::string> args;
  bool video = false;
  CLI::App app{"", "zve-face enrol --video"};
  setUpCommand(app, kEnrolVideoUsage);
  app.add_flag("--video", video, "enrol from a video clip");
  addCrop(app, o.crop);
  addSeconds(app, "--from", o.from, "start this far into the clip (seconds or M:SS)");
  addSeconds(app, "--to", o.to, "stop this far into the clip (seconds or M:SS)");
  addDetectEvery(app, o.detectEvery, "1: the cascade on each frame examined, spread over the clip");
  app.add_option("CLIP LABEL NAME", args, "the clip, then the person's label and name");
  if (!parseCommand(app, argc, argv, first)) return false;
  if (args.size() != 3) throw UsageError("enrol --video needs CLIP LABEL NAME", app.help());
  if (o.to >= 0 && o.to <= o.from) throw UsageError("--to must come after --from");
  o.clip = args[0];
  if (!parseLabel(args[1], o.label)) throw UsageError("LABEL must be a whole number >= 0, not '" + args[1] + "'");
  o.name = args[2];
  if (!nameProblem(o.name).empty()) throw UsageError("NAME must be one line of text not starting with a space");
  int camera = -1;
  if (classifySource(o.clip, camera) != SourceKind::kFile) {
    throw UsageError("enrol --video takes a video file, not " + o.clip);
  }
  return true;
}

// The frames examined and why those not usable were left out.
struct Examined {
  std::vector<Candidate> usable;
  long examined = 0, noFace = 0, several = 0, small = 0, cut = 0, poor = 0;
};

// What enrolment needs besides the clip: the faces found and embedded as
// identify would.
struct EnrolTools {
  FaceFollower& follower;
  Embedder& embedder;
  CropMode mode;
  QualityLimits limits;
};

// The frame's face when it is the one clear face enrolment can use, into
// out; otherwise the count of its reason is raised.
bool usableFace(const cv::Mat& picture, EnrolTools& tools, Examined& e, Face& out, double& sharpness) {
  std::vector<Face> faces;
  for (const FollowedFace& f : tools.follower.process(picture, letterbox(picture))) faces.push_back(f.face);
  if (faces.empty()) {
    ++e.noFace;
    return false;
  }
  std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.box.area() > b.box.area(); });
  const Face& face = faces[0];
  if (faces.size() > 1 && faces[1].box.area() >= kOtherFaceShare * face.box.area()) {
    ++e.several;
    return false;
  }
  if (std::min(face.box.width, face.box.height) < kMinFaceSide) {
    ++e.small;
    return false;
  }
  if (outsideShare(face.box, picture) > kMaxOutside) {
    ++e.cut;
    return false;
  }
  const FaceQuality quality = measureFace(picture, face);
  if (!qualityProblem(quality, tools.limits).empty()) {
    ++e.poor;
    return false;
  }
  out = face;
  sharpness = quality.sharpness;
  return true;
}

// Pass over the clip: every step-th frame of the part is examined.
Examined examineClip(const EnrolVideoOptions& o, EnrolTools& tools) {
  VideoSourceOptions sourceOptions;
  sourceOptions.stop = &gStopRequested;
  VideoSource source(o.clip, sourceOptions);
  const double fps = source.fps() > 0 ? source.fps() : 25.0;
  const long count = source.frameCount() > 0 ? source.frameCount() : static_cast<long>(fps * 600);
  const long firstFrame = static_cast<long>(o.from * fps);
  const long lastFrame = o.to >= 0 ? std::min(count, static_cast<long>(o.to * fps)) : count;
  const long step = std::max(1L, (lastFrame - firstFrame) / kExaminedFrames);

  Examined e;
  long frame = -1;
  Progress progress((lastFrame - firstFrame) / step, false);
  cv::Mat picture;
  for (;;) {
    const VideoSource::Read r = source.read(picture);
    if (r == VideoSource::Read::kStopped) throw HostError("interrupted; nothing enrolled");
    if (r != VideoSource::Read::kFrame) break;
    ++frame;
    const double time = source.time();
    if (time < o.from) continue;
    if (o.to >= 0 && time >= o.to) break;
    if ((frame - firstFrame) % step != 0) continue;
    if (e.examined++ == 0) progress.restart();
    progress.update(e.examined);
    Face face;
    double sharpness = 0;
    if (!usableFace(picture, tools, e, face, sharpness)) continue;
    e.usable.push_back(
        {frame, time, face, sharpness, tools.embedder.embed(picture, face, tools.mode), cropAroundFace(picture, face)});
  }
  progress.finish(e.examined);
  if (e.examined == 0) throw HostError(o.clip + ": no frame in the part asked for; nothing enrolled");
  return e;
}

// Blur: below the floor, or below half the clip's median sharpness. The
// count of frames dropped.
long dropBlurred(std::vector<Candidate>& usable) {
  if (usable.empty()) return 0;
  std::vector<double> s;
  for (const Candidate& c : usable) s.push_back(c.sharpness);
  std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
  const double floor = kShareOfMedianSharpness * s[s.size() / 2];
  const size_t before = usable.size();
  usable.erase(std::remove_if(usable.begin(), usable.end(), [&](const Candidate& c) { return c.sharpness < floor; }),
               usable.end());
  return static_cast<long>(before - usable.size());
}

// One person: the face most like all the others stands for the clip;
// faces unlike it are someone else. When they are many, the clip shows
// more than one person and nothing is enrolled. The count of frames
// dropped.
long dropOthers(std::vector<Candidate>& usable, const std::string& clip) {
  if (usable.size() < 3) return 0;
  std::vector<double> typical(usable.size(), 0.0);
  for (size_t i = 0; i < usable.size(); ++i)
    for (size_t j = 0; j < usable.size(); ++j)
      if (i != j) typical[i] += cosineSimilarity(usable[i].embedding, usable[j].embedding);
  const size_t medoid = static_cast<size_t>(std::max_element(typical.begin(), typical.end()) - typical.begin());
  const Embedding centre = usable[medoid].embedding;
  const size_t before = usable.size();
  std::vector<Candidate> same;
  for (Candidate& c : usable) {
    if (cosineSimilarity(c.embedding, centre) >= kSamePerson) same.push_back(std::move(c));
  }
  const long others = static_cast<long>(before - same.size());
  if (others * 4 > static_cast<long>(before)) {
    throw HostError(clip + ": " + std::to_string(others) + " of " + std::to_string(before) +
                    " usable frames show someone else: the clip has more than one person; nothing enrolled "
                    "(use --from / --to to pick one person's part)");
  }
  usable = std::move(same);
  return others;
}

// The 20 embeddings enrolled: as many real frames, spread evenly in clip
// order, or fewer with augmented copies; times lists the frames'.
std::vector<Embedding> enrolmentSamples(const std::vector<Candidate>& usable, EnrolTools& tools,
                                        std::ostringstream& times) {
  std::vector<Embedding> samples;
  if (usable.size() >= static_cast<size_t>(kEnrolSamples)) {
    // 20 frames spread evenly over the usable ones, in clip order.
    for (size_t s : spreadEvenly(usable.size(), kEnrolSamples)) {
      const Candidate& c = usable[s];
      times << (samples.empty() ? "" : " ") << std::fixed << std::setprecision(1) << c.time;
      samples.push_back(c.embedding);
    }
    return samples;
  }
  int augmented = 0;
  std::vector<EnrolmentFace> faces;
  for (const Candidate& c : usable) {
    faces.push_back(c.kept);
    times << (faces.size() > 1 ? " " : "") << std::fixed << std::setprecision(1) << c.time;
  }
  samples = enrolmentEmbeddings(tools.embedder, faces, tools.mode, augmented);
  std::cout << "only " << usable.size() << " usable frame" << (usable.size() == 1 ? "" : "s") << ": " << augmented
            << " of the " << kEnrolSamples << " embeddings are mirrored / shifted / scaled copies" << std::endl;
  return samples;
}

}  // namespace

int cmdEnrolVideo(int argc, char** argv, int first) {
  EnrolVideoOptions o;
  if (!parseEnrolVideo(argc, argv, first, o)) return 0;

  // ./ruvo/omz_data/ is made by the enrolment itself (enrolPerson).
  for (const auto& [l, n] : readNames()) {
    if (l == o.label && n != o.name) {
      throw HostError("label " + std::to_string(o.label) + " is already enrolled as '" + n +
                      "'; choose another label (or the same name to add to that person)");
    }
  }
  installStopHandler();
  Detector detector;
  Embedder embedder;
  const Recogniser recogniser;
  FollowOptions followOptions;
  followOptions.identify = false;  // the faces are embedded below
  followOptions.detectEvery = static_cast<int>(o.detectEvery);
  FaceFollower follower(detector, embedder, recogniser, followOptions);
  // The crop identify uses: the option, else the working folder's calibration's.
  CropMode savedCrop = CropMode::kAligned;
  workingThresholds(&savedCrop);
  EnrolTools tools{follower, embedder, o.crop.value_or(savedCrop), defaultQualityLimits()};

  Examined e = examineClip(o, tools);
  std::vector<Candidate>& usable = e.usable;
  const long blurred = dropBlurred(usable);
  const long others = dropOthers(usable, o.clip);

  std::cout << "examined " << e.examined << " frames: " << usable.size() << " usable";
  const std::pair<long, const char*> reasons[] = {{e.noFace, "no face"},       {e.several, "several faces"},
                                                  {e.small, "face too small"}, {e.cut, "face cut off"},
                                                  {e.poor, "too blurred"},     {blurred, "less sharp than the rest"},
                                                  {others, "someone else"}};
  for (const auto& [n, why] : reasons) {
    if (n) std::cout << ", " << n << " " << why;
  }
  std::cout << std::endl;
  if (usable.empty()) throw HostError(o.clip + ": no frame with one clear face; nothing enrolled");

  std::ostringstream times;
  const std::vector<Embedding> samples = enrolmentSamples(usable, tools, times);
  std::cout << "frames at (s): " << times.str() << std::endl;
  std::cout << "training the classifier on every enrolled face..." << std::endl;
  const EnrolmentResult result = enrolPerson(o.label, o.name, samples);
  std::cout << "enrolled label " << o.label << " (" << o.name << "): " << kEnrolSamples << " embeddings from "
            << std::min<size_t>(usable.size(), kEnrolSamples) << " frames of " << o.clip
            << (result.addedToExisting ? ", added to the samples already enrolled" : "") << "\n"
            << "model " << kSvmModel << " now covers " << result.people << " "
            << (result.people == 1 ? "person" : "people") << "; names in " << kNamesFile << std::endl;
  return 0;
}

const CommandEntry kEnrolVideoEntry({"enrol|enroll", "--video", "[--crop MODE] [--from S] [--to S] CLIP LABEL NAME",
                                     "enrols one person from 20 frames spread over a clip (or its part)", cmdEnrolVideo,
                                     25});

}  // namespace zvecli
