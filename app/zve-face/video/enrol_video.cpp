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

}  // namespace

int cmdEnrolVideo(int argc, char** argv, int first) {
  std::vector<std::string> args;
  std::optional<CropMode> crop;
  double from = 0, to = -1;
  bool video = false;
  // The frames examined are spread over the clip, too far apart to follow a
  // face from one to the next unless the clip is short: the cascade on each.
  long long detectEvery = 1;
  CLI::App app{"", "zve-face enrol --video"};
  setUpCommand(app, kEnrolVideoUsage);
  app.add_flag("--video", video, "enrol from a video clip");
  addCrop(app, crop);
  addSeconds(app, "--from", from, "start this far into the clip (seconds or M:SS)");
  addSeconds(app, "--to", to, "stop this far into the clip (seconds or M:SS)");
  addDetectEvery(app, detectEvery, "1: the cascade on each frame examined, spread over the clip");
  app.add_option("CLIP LABEL NAME", args, "the clip, then the person's label and name");
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (args.size() != 3) throw UsageError("enrol --video needs CLIP LABEL NAME", app.help());
  if (to >= 0 && to <= from) throw UsageError("--to must come after --from");
  const std::string clip = args[0];
  int label = 0;
  if (!parseLabel(args[1], label)) throw UsageError("LABEL must be a whole number >= 0, not '" + args[1] + "'");
  const std::string name = args[2];
  if (!nameProblem(name).empty()) throw UsageError("NAME must be one line of text not starting with a space");
  int camera = -1;
  if (classifySource(clip, camera) != SourceKind::kFile)
    throw UsageError("enrol --video takes a video file, not " + clip);

  // ./ruvo/omz_data/ is made by the enrolment itself (enrolPerson).
  for (const auto& [l, n] : readNames()) {
    if (l == label && n != name) {
      throw HostError("label " + std::to_string(label) + " is already enrolled as '" + n +
                      "'; choose another label (or the same name to add to that person)");
    }
  }
  installStopHandler();
  Detector detector;
  Embedder embedder;
  const Recogniser recogniser;
  FollowOptions followOptions;
  followOptions.identify = false;  // the faces are embedded below
  followOptions.detectEvery = static_cast<int>(detectEvery);
  FaceFollower follower(detector, embedder, recogniser, followOptions);
  // The crop identify uses: the option, else the working folder's calibration's.
  CropMode savedCrop = CropMode::kAligned;
  workingThresholds(&savedCrop);
  const CropMode mode = crop.value_or(savedCrop);
  const QualityLimits limits = defaultQualityLimits();
  VideoSourceOptions sourceOptions;
  sourceOptions.stop = &gStopRequested;
  VideoSource source(clip, sourceOptions);
  const double fps = source.fps() > 0 ? source.fps() : 25.0;
  const long count = source.frameCount() > 0 ? source.frameCount() : static_cast<long>(fps * 600);
  const long firstFrame = static_cast<long>(from * fps);
  const long lastFrame = to >= 0 ? std::min(count, static_cast<long>(to * fps)) : count;
  const long step = std::max(1L, (lastFrame - firstFrame) / kExaminedFrames);

  // Pass over the clip: every step-th frame of the part is examined.
  std::vector<Candidate> usable;
  long examined = 0, noFace = 0, several = 0, small = 0, cut = 0, poor = 0, frame = -1;
  Progress progress((lastFrame - firstFrame) / step, false);
  cv::Mat picture;
  for (;;) {
    const VideoSource::Read r = source.read(picture);
    if (r == VideoSource::Read::kStopped) throw HostError("interrupted; nothing enrolled");
    if (r != VideoSource::Read::kFrame) break;
    ++frame;
    const double time = source.time();
    if (time < from) continue;
    if (to >= 0 && time >= to) break;
    if ((frame - firstFrame) % step != 0) continue;
    if (examined++ == 0) progress.restart();
    progress.update(examined);
    std::vector<Face> faces;
    for (const FollowedFace& f : follower.process(picture, letterbox(picture))) faces.push_back(f.face);
    if (faces.empty()) {
      ++noFace;
      continue;
    }
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.box.area() > b.box.area(); });
    const Face& face = faces[0];
    if (faces.size() > 1 && faces[1].box.area() >= kOtherFaceShare * face.box.area()) {
      ++several;
      continue;
    }
    if (std::min(face.box.width, face.box.height) < kMinFaceSide) {
      ++small;
      continue;
    }
    if (outsideShare(face.box, picture) > kMaxOutside) {
      ++cut;
      continue;
    }
    const FaceQuality quality = measureFace(picture, face);
    if (!qualityProblem(quality, limits).empty()) {
      ++poor;
      continue;
    }
    usable.push_back(
        {frame, time, face, quality.sharpness, embedder.embed(picture, face, mode), cropAroundFace(picture, face)});
  }
  progress.finish(examined);
  if (examined == 0) throw HostError(clip + ": no frame in the part asked for; nothing enrolled");

  // Blur: below the floor, or below half the clip's median sharpness.
  long blurred = 0;
  if (!usable.empty()) {
    std::vector<double> s;
    for (const Candidate& c : usable) s.push_back(c.sharpness);
    std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
    const double floor = kShareOfMedianSharpness * s[s.size() / 2];
    const size_t before = usable.size();
    usable.erase(std::remove_if(usable.begin(), usable.end(), [&](const Candidate& c) { return c.sharpness < floor; }),
                 usable.end());
    blurred = static_cast<long>(before - usable.size());
  }
  // One person: the face most like all the others stands for the clip;
  // faces unlike it are someone else. When they are many, the clip shows
  // more than one person and nothing is enrolled.
  long others = 0;
  if (usable.size() >= 3) {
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
    others = static_cast<long>(before - same.size());
    if (others * 4 > static_cast<long>(before)) {
      throw HostError(clip + ": " + std::to_string(others) + " of " + std::to_string(before) +
                      " usable frames show someone else: the clip has more than one person; nothing enrolled "
                      "(use --from / --to to pick one person's part)");
    }
    usable = std::move(same);
  }

  std::cout << "examined " << examined << " frames: " << usable.size() << " usable";
  const std::pair<long, const char*> reasons[] = {{noFace, "no face"},       {several, "several faces"},
                                                  {small, "face too small"}, {cut, "face cut off"},
                                                  {poor, "too blurred"},     {blurred, "less sharp than the rest"},
                                                  {others, "someone else"}};
  for (const auto& [n, why] : reasons) {
    if (n) std::cout << ", " << n << " " << why;
  }
  std::cout << std::endl;
  if (usable.empty()) throw HostError(clip + ": no frame with one clear face; nothing enrolled");

  std::vector<Embedding> samples;
  int augmented = 0;
  std::ostringstream times;
  if (usable.size() >= static_cast<size_t>(kEnrolSamples)) {
    // 20 frames spread evenly over the usable ones, in clip order.
    for (size_t s : spreadEvenly(usable.size(), kEnrolSamples)) {
      const Candidate& c = usable[s];
      times << (samples.empty() ? "" : " ") << std::fixed << std::setprecision(1) << c.time;
      samples.push_back(c.embedding);
    }
  } else {
    std::vector<EnrolmentFace> faces;
    for (const Candidate& c : usable) {
      faces.push_back(c.kept);
      times << (faces.size() > 1 ? " " : "") << std::fixed << std::setprecision(1) << c.time;
    }
    samples = enrolmentEmbeddings(embedder, faces, mode, augmented);
    std::cout << "only " << usable.size() << " usable frame" << (usable.size() == 1 ? "" : "s") << ": " << augmented
              << " of the " << kEnrolSamples << " embeddings are mirrored / shifted / scaled copies" << std::endl;
  }
  std::cout << "frames at (s): " << times.str() << std::endl;
  std::cout << "training the classifier on every enrolled face..." << std::endl;
  const EnrolmentResult result = enrolPerson(label, name, samples);
  std::cout << "enrolled label " << label << " (" << name << "): " << kEnrolSamples << " embeddings from "
            << std::min<size_t>(usable.size(), kEnrolSamples) << " frames of " << clip
            << (result.addedToExisting ? ", added to the samples already enrolled" : "") << "\n"
            << "model " << kSvmModel << " now covers " << result.people << " "
            << (result.people == 1 ? "person" : "people") << "; names in " << kNamesFile << std::endl;
  return 0;
}

const CommandEntry kEnrolVideoEntry({"enrol|enroll", "--video", "[--crop MODE] [--from S] [--to S] CLIP LABEL NAME",
                                     "enrols one person from 20 frames spread over a clip (or its part)", cmdEnrolVideo,
                                     25});

}  // namespace zvecli
