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

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "base/pictures.h"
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
#include "evaluate/rejections.h"
#include "evaluate/scratch.h"
#include "evaluate/report.h"
#include "evaluate/scoring.h"
#include "evaluate/set_scan.h"

namespace fs = std::filesystem;
using namespace zvehost;

namespace zvecli {

const char* const kEvaluateUsage =
    "  zve-face evaluate [--crop MODE] [--out DIR] [--people LIST] [--threshold P]\n"
    "                    [--similarity S] [--save] [--rejections] SET\n"
    "      enrols SET/enrol/<label>_<name>/ in a scratch folder, identifies every face of\n"
    "      SET/probe/<label>_<name>/ and SET/strangers/ (pictures or video clips), once for\n"
    "      each count of people enrolled in LIST (default 1,3,6,all); prints the table,\n"
    "      writes DIR/evaluation.json and DIR/evaluation.png (default DIR ./evaluation);\n"
    "      --save keeps the chosen thresholds in ./ruvo/omz_data/thresholds.txt for identify;\n"
    "      --rejections also shows what 'not this person' does to false accepts\n"
    "      (docs/visitors.md)\n";

namespace {

struct EvalOptions {
  std::string set;
  std::string out = "evaluation";
  std::vector<int> people;       // 0 stands for all
  std::optional<CropMode> crop;  // aligned unless asked otherwise
  bool save = false;
  std::optional<double> probability;  // unset: the working folder's
  std::optional<double> similarity;   // unset: proposed from the strangers
  bool rejections = false;            // --rejections: what "not this person" does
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
  app.add_option("--people", people, "counts of people to enrol, one run each (default 1,3,6,all)")->type_name("LIST");
  addNumber(app, "--threshold", o.probability, 0.0, 1.0,
            "lowest classifier probability to name a face (default: the working folder's)")
      ->type_name("P");
  // The former name of --threshold, kept for scripts; not listed.
  addNumber(app, "--probability", o.probability, 0.0, 1.0, "")->group("");
  addNumber(app, "--similarity", o.similarity, -1.0, 1.0,
            "the similarity threshold to report (default: proposed from the strangers' scores)")
      ->type_name("S");
  app.add_flag("--save", o.save, "keep the chosen thresholds in ./ruvo/omz_data/thresholds.txt");
  app.add_flag("--rejections", o.rejections, "also measure what 'not this person' does to false accepts");
  std::vector<std::string> rest;
  app.add_option("SET", rest, "folder with enrol/, probe/ and strangers/");
  if (!parseCommand(app, argc, argv, first)) return false;
  if (rest.size() != 1) throw UsageError("evaluate needs exactly one SET folder", app.help());
  o.set = rest[0];
  o.people = parsePeople(people);
  return true;
}

// One evaluation's detection and embedding networks, crop and problems.
struct Measure {
  Detector detector;
  Embedder embedder;
  CropMode mode = CropMode::kAligned;
  QualityLimits limits = defaultQualityLimits();
  Problems problems;
};

// A person's enrolment embeddings from the largest face of each of their
// pictures (at most 20, spread); false when none is usable.
bool enrolFromPictures(Measure& m, Person& p) {
  std::vector<Shot> shots;
  for (const auto& path : p.enrol) {
    for (Shot& shot : shotsOf(path, kEnrolSamples, m.problems)) shots.push_back(std::move(shot));
  }
  const std::vector<size_t> chosen = spreadEvenly(shots.size(), kEnrolSamples);
  DecodedPictures source(chosen.size(), [&](size_t i) {
    try {
      return shots[chosen[i]].picture();
    } catch (const HostError& e) {
      m.problems.report(e.what());
      return cv::Mat();  // skipped
    }
  });
  EnrolmentOptions options;
  options.crop = m.mode;
  options.zoom = kStillZoom;
  options.limits = m.limits;
  const EnrolmentSamples made =
      enrolmentSamples(m.detector, m.embedder, source, options, [&](const EnrolmentPicture& seen) {
        const std::string& name = shots[chosen[seen.index]].name;
        if (seen.outcome == EnrolmentPicture::Outcome::kNoFace) {
          m.problems.report(name + ": no face found; not enrolled from");
        } else if (seen.outcome == EnrolmentPicture::Outcome::kPoorFace) {
          m.problems.report(name + ": face " + seen.quality + "; not enrolled from");
        }
        return true;
      });
  if (made.samples.empty()) {
    m.problems.report("enrol/" + std::to_string(p.label) + "_" + p.name + ": no usable face; person skipped");
    return false;
  }
  p.samples = made.samples;
  std::cerr << "enrolment of " << p.label << " " << p.name << ": " << made.used << " faces, " << made.augmented
            << " augmented samples" << std::endl;
  return true;
}

// The people of the set who could be enrolled, by label.
std::vector<Person> enrolPeople(Measure& m, const EvaluationSet& set) {
  std::vector<Person> people;
  for (const auto& [label, scanned] : set.people) {
    if (scanned.label < 0 || scanned.enrol.empty()) continue;
    Person p = scanned;
    if (enrolFromPictures(m, p)) people.push_back(std::move(p));
  }
  return people;
}

// The faces of one shot to identify: the largest for a probe, every face
// for a stranger. A probe without a face is counted as missed.
void addShot(Measure& m, const Shot& shot, int truth, bool largestOnly, std::vector<ProbeFace>& faces) {
  const std::string& path = shot.name;
  try {
    const cv::Mat picture = shot.picture();
    auto found = detectFaces(m.detector, picture, kStillZoom);
    if (found.empty()) {
      if (truth >= 0) {
        m.problems.report(path + ": no face found; counted as missed");
        ProbeFace missing;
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
      ProbeFace face;
      face.picture = path;
      face.truth = truth;
      face.box = clippedBox(f.box, picture);
      face.quality = measureFace(picture, f);
      face.problem = qualityProblem(face.quality, m.limits);
      if (face.problem.empty()) face.embedding = m.embedder.embed(picture, f, m.mode);
      faces.push_back(face);
    }
  } catch (const HostError& e) {
    m.problems.report(e.what());
  }
}

// Every face to identify: the enrolled people's probes, then the strangers'.
// A probe clip gives up to 30 probes (one face each), a stranger clip up to
// 30 frames (every face).
std::vector<ProbeFace> collectFaces(Measure& m, const EvaluationSet& set, const std::vector<Person>& people) {
  constexpr size_t kClipProbes = 30;
  std::vector<ProbeFace> faces;
  auto addFaces = [&](const std::string& path, int truth, bool largestOnly) {
    for (const Shot& shot : shotsOf(path, kClipProbes, m.problems)) addShot(m, shot, truth, largestOnly, faces);
  };
  for (const Person& p : people) {
    for (const auto& picture : p.probe) addFaces(picture, p.label, true);
  }
  for (const auto& entry : set.people) {
    // A plain name, not a structured binding: a lambda may capture it in C++17.
    const auto label = entry.first;
    const auto& p = entry.second;
    if (p.label >= 0 && !p.probe.empty() &&
        std::none_of(people.begin(), people.end(), [&](const Person& q) { return q.label == label; })) {
      m.problems.report("probe/" + std::to_string(label) + "_" + p.name +
                        ": its person was not enrolled; not measured");
    }
  }
  for (const auto& picture : set.strangers) addFaces(picture, -1, false);
  return faces;
}

// One face's trial against the people enrolled in a run.
Trial trialOf(const Recogniser& recogniser, const Run& run, const ProbeFace& face, Identity& id) {
  Trial t;
  t.truth = face.truth;
  t.enrolled = std::find(run.labels.begin(), run.labels.end(), face.truth) != run.labels.end();
  t.problem = face.problem;
  if (!face.problem.empty()) return t;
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
  return t;
}

// One run per count of people: the first N by label, enrolled afresh in a
// scratch folder, every face identified.
std::vector<Run> measureRuns(const std::vector<int>& requested, const std::vector<Person>& people,
                             const std::vector<ProbeFace>& faces, const DecisionThresholds& base) {
  std::vector<int> counts;
  for (int n : requested) {
    counts.push_back(n == 0 ? static_cast<int>(people.size()) : std::min<int>(n, static_cast<int>(people.size())));
  }
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::vector<Run> runs;
  // Scratch folders of the evaluation's own: as many people as the set has.
  zvehost::setPeopleLimit(zvehost::kMaxPeopleLimit);
  for (int n : counts) {
    Run run;
    run.people = n;
    ScratchFolder scratch;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const StdoutSilenced quiet;  // the library reports each training on stdout
      enrolPerson(people[i].label, people[i].name, people[i].samples);
      run.labels.push_back(people[i].label);
    }
    Recogniser recogniser(base);
    for (const ProbeFace& face : faces) {
      Identity id;
      run.trials.push_back(trialOf(recogniser, run, face, id));
      run.faces.push_back(&face);
      run.ids.push_back(id);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

int cmdEvaluate(int argc, char** argv, int first) {
  EvalOptions o;
  if (!parseEvalOptions(argc, argv, first, o)) return 0;
  Measure m;
  const EvaluationSet set = scanSet(o.set, m.problems);
  m.mode = o.crop.value_or(CropMode::kAligned);
  const std::vector<Person> people = enrolPeople(m, set);
  const std::vector<ProbeFace> faces = collectFaces(m, set, people);
  if (people.empty() || faces.empty()) {
    fail("nothing to measure: " + std::to_string(people.size()) + " people enrolled, " + std::to_string(faces.size()) +
         " faces to identify");
    return 1;
  }

  ReportHead head;
  head.set = o.set;
  head.crop = m.mode;
  head.people = people.size();
  head.faces = faces.size();
  head.base = workingThresholds();
  if (o.probability) head.base.probability = *o.probability;
  const std::vector<Run> runs = measureRuns(o.people, people, faces, head.base);
  std::vector<std::vector<Trial>> allTrials;
  for (const Run& r : runs) allTrials.push_back(r.trials);
  head.chosen = head.base;
  head.chosen.similarity = o.similarity ? *o.similarity : proposedSimilarity(allTrials, head.base);

  printTable(head, runs);
  printOneToMany(runs);
  if (o.rejections) printRejections(people, faces, head.chosen);
  makeDirs(o.out);
  const std::string jsonPath = (fs::path(o.out) / "evaluation.json").string();
  const std::string plotPath = (fs::path(o.out) / "evaluation.png").string();
  writeText(jsonPath, decisionsJson(head, runs));
  writePlot(plotPath, runs, head.chosen, std::string(cropName(m.mode)) + " crops");
  std::cout << "decisions: " << jsonPath << "\nerror rates: " << plotPath << "\n";
  if (o.save) {
    ensureDataDir();
    writeThresholds(kThresholdsFile, head.chosen, m.mode);
    std::cout << std::fixed << std::setprecision(2) << "saved p >= " << head.chosen.probability
              << ", s >= " << head.chosen.similarity << " in " << kThresholdsFile
              << " (zve-face identify uses them in this folder)\n";
  }
  const int count = m.problems.count;
  if (count) std::cerr << count << " problem" << (count == 1 ? "" : "s") << " reported above\n";
  return 0;
}

const CommandEntry kEvaluateEntry({"evaluate", "", "[--people LIST] [--threshold P] [--save] [OPTIONS] SET",
                                   "measures the decision on a labelled set; --save keeps the chosen thresholds",
                                   cmdEvaluate, 80});

}  // namespace zvecli
