#include "evaluate/evaluate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cli/common.h"
#include "cli/options.h"
#include "cli/pictures.h"
#include "host/detector.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/frame.h"
#include "host/people.h"
#include "host/pipeline.h"
#include "host/quality.h"
#include "host/recognition.h"
#ifdef ZVE_FACE_HOST_VIDEO
#include "host/video_source.h"
#endif
#include "evaluate/scoring.h"

namespace fs = std::filesystem;
using namespace zvehost;

namespace zvecli {

const char* const kEvaluateUsage =
    "  zve-face evaluate [--crop MODE] [--out DIR] [--people LIST] [--probability P]\n"
    "                    [--similarity S] [--save] SET\n"
    "      enrols SET/enrol/<label>_<name>/ in a scratch folder, identifies every face of\n"
    "      SET/probe/<label>_<name>/ and SET/strangers/ (pictures or video clips), once for\n"
    "      each count of people enrolled in LIST (default 1,3,6,all); prints the table,\n"
    "      writes DIR/evaluation.json\n"
    "      and DIR/evaluation.png (default DIR ./evaluation); --save keeps the chosen\n"
    "      thresholds in ./ruvo/omz_data/thresholds.txt for identify\n";

namespace {

struct EvalOptions {
  std::string set;
  std::string out = "evaluation";
  std::vector<int> people;  // 0 stands for all
  std::optional<CropMode> crop;  // aligned unless asked otherwise
  bool save = false;
  std::optional<double> probability;  // unset: the working folder's
  std::optional<double> similarity;   // unset: proposed from the strangers
};

// "1,3,6,all" as counts of people, 0 standing for all.
std::vector<int> parsePeople(const std::string& people) {
  std::vector<int> counts;
  std::stringstream list(people);
  std::string item;
  while (std::getline(list, item, ',')) {
    int n = 0;
    if (item == "all") {
      counts.push_back(0);
    } else if (parseLabel(item, n) && n > 0) {
      counts.push_back(n);
    } else {
      throw UsageError("--people takes counts of people (1,3,all...), not '" + item + "'");
    }
  }
  if (counts.empty()) throw UsageError("--people needs at least one count");
  return counts;
}

// False when --help was asked for.
bool parseEvalOptions(int argc, char** argv, int first, EvalOptions& o) {
  CLI::App app{"", "zve-face evaluate"};
  setUpCommand(app, kEvaluateUsage);
  addCrop(app, o.crop);
  addOut(app, o.out, "DIR", "folder for evaluation.json and evaluation.png (default ./evaluation)");
  std::string people = "1,3,6,all";
  app.add_option("--people", people, "counts of people to enrol, one run each (default 1,3,6,all)")
      ->type_name("LIST");
  addNumber(app, "--probability", o.probability, 0.0, 1.0,
            "lowest classifier probability to name a face (default: the working folder's)")
      ->type_name("P");
  addNumber(app, "--similarity", o.similarity, -1.0, 1.0,
            "the similarity threshold to report (default: proposed from the strangers' scores)")
      ->type_name("S");
  app.add_flag("--save", o.save, "keep the chosen thresholds in ./ruvo/omz_data/thresholds.txt");
  std::vector<std::string> rest;
  app.add_option("SET", rest, "folder with enrol/, probe/ and strangers/");
  if (!parseCommand(app, argc, argv, first)) return false;
  if (rest.size() != 1) throw UsageError("evaluate needs exactly one SET folder", app.help());
  o.set = rest[0];
  o.people = parsePeople(people);
  return true;
}

bool isClip(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".mp4" || ext == ".avi" || ext == ".mkv" || ext == ".mov" || ext == ".webm";
}

// Problems found on the way: one line each on stderr, counted.
struct Problems {
  int count = 0;
  void report(const std::string& line) {
    fail(line);
    ++count;
  }
};

// The pictures of a folder, sorted; clips and other files are reported.
std::vector<std::string> picturesIn(const fs::path& dir, Problems& problems) {
  std::vector<std::string> pictures;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (isPictureFile(p.string())) {
      pictures.push_back(p.string());
    } else if (isClip(p)) {
#ifdef ZVE_FACE_HOST_VIDEO
      pictures.push_back(p.string());
#else
      problems.report(p.string() + ": this build reads no video clips (OpenCV videoio missing); skipped");
#endif
    }
  }
  if (ec) problems.report(dir.string() + ": cannot list the folder: " + ec.message());
  std::sort(pictures.begin(), pictures.end());
  return pictures;
}

// One picture, or one frame of a clip (read at once, so a clip is opened
// only once); a picture's pixels are read when it is used.
struct Shot {
  std::string name;  // the picture's path, or "clip.mp4@12.0s"
  std::string path;
  cv::Mat frame;     // a clip's frame; empty for a picture
  cv::Mat picture() const { return frame.empty() ? loadPicture(path) : frame; }
};

// A picture as one shot; a clip as at most maxFrames frames spread evenly
// over it (its frame count from the container, else one frame every 2 s).
std::vector<Shot> shotsOf(const std::string& path, size_t maxFrames, Problems& problems) {
  if (!isClip(path)) return {Shot{path, path, {}}};
  std::vector<Shot> shots;
#ifdef ZVE_FACE_HOST_VIDEO
  try {
    VideoSource clip(path);
    const double fps = clip.fps() > 0 ? clip.fps() : 25.0;
    const long frames = clip.frameCount();
    const long step = frames > 0 ? std::max<long>(1, frames / static_cast<long>(maxFrames))
                                 : std::max<long>(1, std::lround(2 * fps));
    cv::Mat frame;
    for (long i = 0; shots.size() < maxFrames && clip.read(frame) == VideoSource::Read::kFrame; ++i) {
      if (i % step != step / 2) continue;
      std::ostringstream name;
      name << path << "@" << std::fixed << std::setprecision(1) << clip.time() << "s";
      shots.push_back({name.str(), path, frame.clone()});
    }
    if (shots.empty()) problems.report(path + ": no frame could be read");
  } catch (const HostError& e) {
    problems.report(e.what());
  }
#else
  (void)maxFrames;
  problems.report(path + ": this build reads no video clips; skipped");
#endif
  return shots;
}

struct Person {
  int label = -1;
  std::string name;
  std::vector<std::string> enrol, probe;
  std::vector<Embedding> samples;  // the 20 enrolment embeddings
};

// SET/<kind>/<label>_<name>/ folders by label.
void scanPeople(const fs::path& dir, bool enrolKind, std::map<int, Person>& people, Problems& problems) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    problems.report(dir.string() + ": folder missing");
    return;
  }
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    const std::string base = folder.filename().string();
    const size_t cut = base.find('_');
    int label = 0;
    if (cut == std::string::npos || !parseLabel(base.substr(0, cut), label) || cut + 1 >= base.size()) {
      problems.report(folder.string() + ": not <label>_<name> with a whole-number label; skipped");
      continue;
    }
    const std::string name = base.substr(cut + 1);
    Person& p = people[label];
    if (enrolKind) {
      if (!p.name.empty() && p.name != name) {
        problems.report(folder.string() + ": label " + std::to_string(label) + " is already '" + p.name +
                        "'; skipped");
        continue;
      }
      p.label = label;
      p.name = name;
      p.enrol = picturesIn(folder, problems);
      if (p.enrol.empty()) problems.report(folder.string() + ": no picture to enrol from; person skipped");
    } else {
      auto probes = picturesIn(folder, problems);
      if (probes.empty()) problems.report(folder.string() + ": no probe picture");
      p.probe.insert(p.probe.end(), probes.begin(), probes.end());
      if (p.label < 0) p.name = name;  // checked against enrolment once both are read
    }
  }
}

// One face to identify, embedded once for every run.
struct Face2 {
  std::string picture;
  int truth = -1;
  std::array<int, 4> box{};
  std::string problem;
  FaceQuality quality;
  Embedding embedding{};
};

// A working folder of its own for one run, removed afterwards; the
// library's relative paths resolve inside it while it is current.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/zve-evaluate-XXXXXX";
    if (!mkdtemp(pattern)) throw HostError(std::string("cannot make a scratch folder: ") + std::strerror(errno));
    path_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(path_);
    ensureDataDir();
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  fs::path path_, previous_;
};

// Sends the process's stdout to /dev/null while it lives, so that lines the
// library prints do not break into the table.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

struct Run {
  int people = 0;
  std::vector<int> labels;
  std::vector<Trial> trials;
  std::vector<const Face2*> faces;  // trials[i] is faces[i]
  std::vector<Identity> ids;
};

std::string fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string outcome(const Trial& t, bool named) {
  if (!t.problem.empty()) return t.enrolled ? "missed (" + t.problem + ")" : "stranger " + t.problem;
  if (t.enrolled) return !named ? "missed" : (t.label == t.truth ? "named right" : "named wrong");
  return named ? "stranger named" : "stranger unknown";
}

void printRow(const std::string& what, int people, const DecisionThresholds& t, const Counts& c) {
  std::cout << std::left << std::setw(10) << what << std::right << std::setw(6) << people << std::setw(8)
            << fixed(t.probability, 2) << std::setw(8) << (t.similarity > -1 ? fixed(t.similarity, 2) : "-")
            << std::setw(8) << (std::to_string(c.namedRight) + "/" + std::to_string(c.probes)) << std::setw(7)
            << c.namedWrong << std::setw(7) << c.missed << std::setw(9)
            << (std::to_string(c.strangersNamed) + "/" + std::to_string(c.strangers)) << std::setw(8)
            << fixed(falseAcceptRate(c), 3) << std::setw(8) << fixed(falseRejectRate(c), 3) << "\n";
}

void writePlot(const std::string& path, const std::vector<Run>& runs, const DecisionThresholds& chosen,
               const std::string& title) {
  const int w = 720, h = 560, left = 70, right = 30, top = 50, bottom = 60;
  cv::Mat plot(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
  auto at = [&](double far, double frr) {
    return cv::Point(left + static_cast<int>(std::lround(far * (w - left - right))),
                     h - bottom - static_cast<int>(std::lround(frr * (h - top - bottom))));
  };
  const cv::Scalar grid(225, 225, 225), ink(40, 40, 40);
  for (int k = 0; k <= 10; ++k) {
    cv::line(plot, at(k / 10.0, 0), at(k / 10.0, 1), grid, 1);
    cv::line(plot, at(0, k / 10.0), at(1, k / 10.0), grid, 1);
    if (k % 2 == 0) {
      cv::putText(plot, fixed(k / 10.0, 1), at(k / 10.0, 0) + cv::Point(-12, 20), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                  ink, 1, cv::LINE_AA);
      cv::putText(plot, fixed(k / 10.0, 1), at(0, k / 10.0) + cv::Point(-40, 5), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                  ink, 1, cv::LINE_AA);
    }
  }
  cv::rectangle(plot, at(0, 1), at(1, 0), ink, 1);
  cv::putText(plot, "false accepts (share of strangers named)", cv::Point(left + 120, h - 15),
              cv::FONT_HERSHEY_SIMPLEX, 0.55, ink, 1, cv::LINE_AA);
  cv::putText(plot, "false rejects (share of known faces not named right)", cv::Point(8, top - 12),
              cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);
  cv::putText(plot, title, cv::Point(left + 200, top - 30), cv::FONT_HERSHEY_SIMPLEX, 0.55, ink, 1, cv::LINE_AA);
  const cv::Scalar colours[] = {{200, 80, 0}, {0, 140, 255}, {0, 160, 0}, {180, 0, 180}, {0, 0, 200}, {120, 120, 0}};
  for (size_t r = 0; r < runs.size(); ++r) {
    const cv::Scalar colour = colours[r % 6];
    const auto curve = errorCurve(runs[r].trials, chosen);
    std::vector<cv::Point> points;
    for (const CurvePoint& p : curve) points.push_back(at(p.falseAccept, p.falseReject));
    cv::polylines(plot, points, false, colour, 2, cv::LINE_AA);
    const Counts c = countAt(runs[r].trials, chosen);
    cv::circle(plot, at(falseAcceptRate(c), falseRejectRate(c)), 7, colour, 2, cv::LINE_AA);
    const cv::Point key(w - right - 230, top + 20 + 22 * static_cast<int>(r));
    cv::line(plot, key, key + cv::Point(25, 0), colour, 2);
    cv::putText(plot, std::to_string(runs[r].people) + (runs[r].people == 1 ? " person" : " people") + " enrolled",
                key + cv::Point(32, 5), cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);
  }
  const cv::Point key(w - right - 230, top + 20 + 22 * static_cast<int>(runs.size()));
  cv::circle(plot, key + cv::Point(12, 0), 7, ink, 2, cv::LINE_AA);
  cv::putText(plot, "chosen: similarity >= " + fixed(chosen.similarity, 2),
              key + cv::Point(32, 5), cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);

  // Beside it, the scores of the run with the most people: how far the
  // known faces (their own label) and the strangers lie from the threshold.
  const int hw = 560;
  cv::Mat hist(h, hw, CV_8UC3, cv::Scalar(255, 255, 255));
  const Run& last = runs.back();
  constexpr int kBins = 40;  // similarity -1 .. 1 in steps of 0.05
  std::vector<int> known(kBins, 0), strangers(kBins, 0);
  for (const Trial& t : last.trials) {
    if (!t.problem.empty() || t.label < 0) continue;
    const int bin = std::clamp(static_cast<int>(std::floor((t.similarity + 1.0) / 2.0 * kBins)), 0, kBins - 1);
    if (!t.enrolled) {
      ++strangers[static_cast<size_t>(bin)];
    } else if (t.label == t.truth) {
      ++known[static_cast<size_t>(bin)];
    }
  }
  const int most = std::max(1, std::max(*std::max_element(known.begin(), known.end()),
                                        *std::max_element(strangers.begin(), strangers.end())));
  const int hl = 50, hr = 20;
  auto hx = [&](double sim) { return hl + static_cast<int>(std::lround((sim + 1.0) / 2.0 * (hw - hl - hr))); };
  auto hy = [&](double count) { return h - bottom - static_cast<int>(std::lround(count / most * (h - top - bottom))); };
  cv::rectangle(hist, cv::Point(hl, top), cv::Point(hw - hr, h - bottom), ink, 1);
  for (int k = 0; k < kBins; ++k) {
    const double lo = -1.0 + 2.0 * k / kBins, hi = -1.0 + 2.0 * (k + 1) / kBins;
    if (strangers[static_cast<size_t>(k)]) {
      cv::rectangle(hist, cv::Point(hx(lo) + 1, hy(strangers[static_cast<size_t>(k)])), cv::Point(hx(hi) - 1, hy(0)),
                    cv::Scalar(0, 140, 255), cv::FILLED);
    }
    if (known[static_cast<size_t>(k)]) {
      cv::rectangle(hist, cv::Point(hx(lo) + 3, hy(known[static_cast<size_t>(k)])), cv::Point(hx(hi) - 3, hy(0)),
                    cv::Scalar(0, 170, 0), 2);
    }
  }
  for (double v : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    cv::putText(hist, fixed(v, 1), cv::Point(hx(v) - 14, h - bottom + 20), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1,
                cv::LINE_AA);
  }
  cv::line(hist, cv::Point(hx(chosen.similarity), top), cv::Point(hx(chosen.similarity), h - bottom), ink, 2);
  cv::putText(hist, "similarity to the label's enrolled faces", cv::Point(hl + 60, h - 15), cv::FONT_HERSHEY_SIMPLEX,
              0.55, ink, 1, cv::LINE_AA);
  cv::putText(hist, std::to_string(last.people) + " enrolled: known faces (green outline), strangers (orange)",
              cv::Point(hl - 20, top - 12), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1, cv::LINE_AA);
  cv::putText(hist, "max " + std::to_string(most) + " faces", cv::Point(hl + 5, top + 18), cv::FONT_HERSHEY_SIMPLEX,
              0.45, ink, 1, cv::LINE_AA);
  cv::Mat both;
  cv::hconcat(plot, hist, both);
  writePng(path, both);
}

}  // namespace

int cmdEvaluate(int argc, char** argv, int first) {
  EvalOptions o;
  if (!parseEvalOptions(argc, argv, first, o)) return 0;
  Problems problems;
  const fs::path set(o.set);
  std::error_code ec;
  if (!fs::is_directory(set, ec)) throw HostError(o.set + ": no such folder");

  std::map<int, Person> scanned;
  scanPeople(set / "enrol", true, scanned, problems);
  scanPeople(set / "probe", false, scanned, problems);
  std::vector<std::string> strangerPictures;
  if (fs::is_directory(set / "strangers", ec)) {
    strangerPictures = picturesIn(set / "strangers", problems);
  } else {
    problems.report((set / "strangers").string() + ": folder missing; no stranger measured");
  }

  const CropMode mode = o.crop.value_or(CropMode::kAligned);
  const QualityLimits limits = defaultQualityLimits();
  Detector detector;
  Embedder embedder;

  // Enrolment: the largest face of each picture (at most 20, spread).
  std::vector<Person> people;
  std::vector<Face2> faces;
  for (auto& [label, p] : scanned) {
    if (p.label < 0) {
      if (!p.probe.empty()) {
        problems.report("probe/" + std::to_string(label) + "_" + p.name +
                        ": nobody enrolled under that label; its pictures are measured as strangers'");
        for (const auto& picture : p.probe) strangerPictures.push_back(picture);
      }
      continue;
    }
    if (p.enrol.empty()) continue;
    std::vector<Shot> shots;
    for (const auto& path : p.enrol) {
      for (Shot& shot : shotsOf(path, kEnrolSamples, problems)) shots.push_back(std::move(shot));
    }
    std::vector<size_t> chosen;
    const size_t n = shots.size();
    for (size_t i = 0; i < std::min<size_t>(n, kEnrolSamples); ++i) {
      chosen.push_back(n <= static_cast<size_t>(kEnrolSamples) ? i : i * n / kEnrolSamples);
    }
    DecodedPictures source(chosen.size(), [&](size_t i) {
      try {
        return shots[chosen[i]].picture();
      } catch (const HostError& e) {
        problems.report(e.what());
        return cv::Mat();  // skipped
      }
    });
    EnrolmentOptions options;
    options.crop = mode;
    options.zoom = kStillZoom;
    options.limits = limits;
    const EnrolmentSamples made =
        enrolmentSamples(detector, embedder, source, options, [&](const EnrolmentPicture& seen) {
          const std::string& name = shots[chosen[seen.index]].name;
          if (seen.outcome == EnrolmentPicture::Outcome::kNoFace) {
            problems.report(name + ": no face found; not enrolled from");
          } else if (seen.outcome == EnrolmentPicture::Outcome::kPoorFace) {
            problems.report(name + ": face " + seen.quality + "; not enrolled from");
          }
          return true;
        });
    if (made.samples.empty()) {
      problems.report("enrol/" + std::to_string(label) + "_" + p.name + ": no usable face; person skipped");
      continue;
    }
    p.samples = made.samples;
    std::cerr << "enrolment of " << label << " " << p.name << ": " << made.used << " faces, " << made.augmented
              << " augmented samples" << std::endl;
    people.push_back(p);
  }

  // Probes: the largest face of each picture; strangers: every face.
  auto addShot = [&](const Shot& shot, int truth, bool largestOnly) {
    const std::string& path = shot.name;
    try {
      const cv::Mat picture = shot.picture();
      auto found = detectFaces(detector, picture, kStillZoom);
      if (found.empty()) {
        if (truth >= 0) {
          problems.report(path + ": no face found; counted as missed");
          Face2 missing;
          missing.picture = path;
          missing.truth = truth;
          missing.problem = "no face found";
          faces.push_back(missing);
        } else {
          std::cerr << path << ": no face found" << std::endl;
        }
        return;
      }
      if (largestOnly) found = {*largestFace(found)};
      for (const Face& f : found) {
        Face2 face;
        face.picture = path;
        face.truth = truth;
        face.box = clippedBox(f.box, picture);
        face.quality = measureFace(picture, f);
        face.problem = qualityProblem(face.quality, limits);
        if (face.problem.empty()) face.embedding = embedder.embed(picture, f, mode);
        faces.push_back(face);
      }
    } catch (const HostError& e) {
      problems.report(e.what());
    }
  };
  // A probe clip gives up to 30 probes (one face each), a stranger clip up
  // to 30 frames (every face).
  constexpr size_t kClipProbes = 30;
  auto addFaces = [&](const std::string& path, int truth, bool largestOnly) {
    for (const Shot& shot : shotsOf(path, kClipProbes, problems)) addShot(shot, truth, largestOnly);
  };
  for (const Person& p : people) {
    for (const auto& picture : p.probe) addFaces(picture, p.label, true);
  }
  for (const auto& [label, p] : scanned) {
    if (p.label >= 0 && !p.probe.empty() &&
        std::none_of(people.begin(), people.end(), [&](const Person& q) { return q.label == label; })) {
      problems.report("probe/" + std::to_string(label) + "_" + p.name + ": its person was not enrolled; not measured");
    }
  }
  for (const auto& picture : strangerPictures) addFaces(picture, -1, false);

  if (people.empty() || faces.empty()) {
    fail("nothing to measure: " + std::to_string(people.size()) + " people enrolled, " +
         std::to_string(faces.size()) + " faces to identify");
    return 1;
  }

  // One run per count of people: the first N by label, enrolled afresh.
  std::vector<int> counts;
  for (int n : o.people) counts.push_back(n == 0 ? static_cast<int>(people.size())
                                                 : std::min<int>(n, static_cast<int>(people.size())));
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  DecisionThresholds base = workingThresholds();
  if (o.probability) base.probability = *o.probability;
  std::vector<Run> runs;
  for (int n : counts) {
    Run run;
    run.people = n;
    ScratchFolder scratch;
    for (int i = 0; i < n; ++i) {
      const QuietStdout quiet;  // the library reports each training on stdout
      enrolPerson(people[static_cast<size_t>(i)].label, people[static_cast<size_t>(i)].name,
                  people[static_cast<size_t>(i)].samples);
      run.labels.push_back(people[static_cast<size_t>(i)].label);
    }
    Recogniser recogniser(base);
    for (const Face2& face : faces) {
      Trial t;
      t.truth = face.truth;
      t.enrolled = std::find(run.labels.begin(), run.labels.end(), face.truth) != run.labels.end();
      t.problem = face.problem;
      Identity id;
      if (face.problem.empty()) {
        id = recogniser.identify(face.embedding);
        t.label = id.label;
        t.probability = id.probability;
        t.similarity = id.similarity;
        t.rival = id.rival;
        for (const LabelScore& s : recogniser.similarities(face.embedding)) {
          if (s.label == face.truth) {
            t.genuine = s.similarity;
          } else {
            t.impostor = std::max(t.impostor, s.similarity);
          }
        }
      }
      run.trials.push_back(t);
      run.faces.push_back(&face);
      run.ids.push_back(id);
    }
    runs.push_back(std::move(run));
  }

  std::vector<std::vector<Trial>> allTrials;
  for (const Run& r : runs) allTrials.push_back(r.trials);
  DecisionThresholds chosen = base;
  chosen.similarity = o.similarity ? *o.similarity : proposedSimilarity(allTrials, base);

  // The table.
  std::cout << "evaluation of " << o.set << " (" << cropName(mode) << " crops): "
            << people.size() << " people, " << faces.size() << " faces\n";
  std::cout << std::left << std::setw(10) << "point" << std::right << std::setw(6) << "people" << std::setw(8)
            << "p >=" << std::setw(8) << "s >=" << std::setw(8) << "right" << std::setw(7) << "wrong"
            << std::setw(7) << "missed" << std::setw(9) << "str.named" << std::setw(8) << "FAR" << std::setw(8)
            << "FRR" << "\n";
  // The classifier's probability alone, as zve-face decided before the
  // similarity was used, then similarities around the chosen one.
  DecisionThresholds probabilityOnly;
  probabilityOnly.probability = 0.55;
  probabilityOnly.similarity = -1.0;
  probabilityOnly.margin = 0.0;
  for (const Run& r : runs) {
    printRow("p only", r.people, probabilityOnly, countAt(r.trials, probabilityOnly));
    if (base.similarity != chosen.similarity) printRow("in force", r.people, base, countAt(r.trials, base));
    for (double s : {chosen.similarity - 0.1, chosen.similarity - 0.05, chosen.similarity + 0.05,
                     chosen.similarity + 0.1}) {
      DecisionThresholds t = chosen;
      t.similarity = s;
      printRow("", r.people, t, countAt(r.trials, t));
    }
    printRow("chosen", r.people, chosen, countAt(r.trials, chosen));
  }
  std::cout << "one-to-many (each face against the whole gallery, highest impostor score):\n";
  std::vector<Trial> pooled;
  for (const Run& r : runs) pooled.insert(pooled.end(), r.trials.begin(), r.trials.end());
  for (double far : {1e-2, 1e-3}) {
    for (size_t r = 0; r <= runs.size(); ++r) {
      const std::vector<Trial>& trials = r < runs.size() ? runs[r].trials : pooled;
      const RateAtFalseAccept rate = shareNamedAtFalseAccept(trials, far);
      std::cout << "  FAR " << (far == 1e-2 ? "1e-2" : "1e-3") << ", "
                << (r < runs.size() ? std::to_string(runs[r].people) + (runs[r].people == 1 ? " person" : " people")
                                    : std::string("all runs pooled"))
                << ": ";
      if (rate.impostors * far < 1.0) {
        std::cout << rate.impostors << " impostor scores, too few to measure\n";
      } else {
        std::cout << fixed(100 * rate.shareNamed, 1) << " % of known faces named (similarity >= "
                  << fixed(rate.threshold, 3) << ", " << rate.impostors << " impostor scores)\n";
      }
    }
  }

  // The decisions.
  makeDirs(o.out);
  std::ostringstream json;
  json << std::fixed << std::setprecision(4);
  json << "{\n  \"set\": " << jsonString(o.set) << ",\n  \"crop\": \"" << cropName(mode)
       << "\",\n  \"chosen\": {\"probability\": " << chosen.probability << ", \"similarity\": " << chosen.similarity
       << "},\n  \"runs\": [";
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    const Counts c = countAt(run.trials, chosen);
    json << (r ? "," : "") << "\n    {\"people\": " << run.people << ", \"named_right\": " << c.namedRight
         << ", \"named_wrong\": " << c.namedWrong << ", \"missed\": " << c.missed << ", \"probes\": " << c.probes
         << ", \"strangers_named\": " << c.strangersNamed << ", \"strangers\": " << c.strangers
         << ",\n     \"decisions\": [";
    for (size_t k = 0; k < run.trials.size(); ++k) {
      const Trial& t = run.trials[k];
      const Face2& f = *run.faces[k];
      const bool named = namedAt(t, chosen);
      json << (k ? "," : "") << "\n      {\"picture\": " << jsonString(f.picture) << ", \"box\": [" << f.box[0]
           << ", " << f.box[1] << ", " << f.box[2] << ", " << f.box[3] << "], \"truth\": " << t.truth
           << ", \"enrolled\": " << (t.enrolled ? "true" : "false") << ", \"label\": " << t.label
           << ", \"name\": " << jsonString(run.ids[k].name) << ", \"probability\": " << t.probability
           << ", \"similarity\": " << t.similarity << ", \"genuine\": " << t.genuine
           << ", \"impostor\": " << t.impostor << ", \"side\": " << f.quality.side
           << ", \"sharpness\": " << f.quality.sharpness << ", \"known\": " << (named ? "true" : "false")
           << ", \"outcome\": " << jsonString(outcome(t, named)) << "}";
    }
    json << "\n    ]}";
  }
  json << "\n  ]\n}\n";
  const std::string jsonPath = (fs::path(o.out) / "evaluation.json").string();
  const std::string plotPath = (fs::path(o.out) / "evaluation.png").string();
  writeText(jsonPath, json.str());
  writePlot(plotPath, runs, chosen, std::string(cropName(mode)) + " crops");
  std::cout << "decisions: " << jsonPath << "\nerror rates: " << plotPath << "\n";
  if (o.save) {
    ensureDataDir();
    writeThresholds(kThresholdsFile, chosen, mode);
    std::cout << "saved p >= " << fixed(chosen.probability, 2) << ", s >= " << fixed(chosen.similarity, 2)
              << " in " << kThresholdsFile << " (zve-face identify uses them in this folder)\n";
  }
  if (problems.count) std::cerr << problems.count << " problem" << (problems.count == 1 ? "" : "s") << " reported above\n";
  return 0;
}

}  // namespace zvecli
