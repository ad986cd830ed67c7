// The cost of a video frame, per way of following faces, on one clip in one
// run: frames per second, where a frame's time goes (decoding, fitting to
// the frame, following), the detection networks run per frame and their
// input sizes, the share of frames that got the whole cascade, and what that
// work costs in AArch64 instructions. Then what the user would see with the
// default schedule against the cascade on every frame, face by face: names,
// false names, faces found late, box offsets, track ids.
//
//   bench_video CLIP [--passes N] [--detect-every N] [--margin M]
//               [--output-only] [--costs P,R,O,E] [--no-baselines]
//
// --output-only refines tracked faces through the output network alone.
// --costs: AArch64 instructions (millions) of one frame's five proposal
// networks, one refinement run, one output run and one embedding. Run it in
// a working folder holding ./ruvo/ with people enrolled (see
// bench/video/run.sh, which makes the clip and the folder and pins the
// process to one core).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/face_follower.h"
#include "host/files.h"
#include "host/video_source.h"

using namespace zvehost;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// AArch64 instructions (millions) per run, counted under QEMU with
// -cpu cortex-a72 by bench/aarch64/count.sh (the "a72 fast" column of
// docs/benchmarks.md before the NEON kernels): the five proposal networks
// of one frame together (113.92 + 28.71 + 6.97 + 1.55 + 0.30), one
// refinement and one output run, one embedding.
struct Costs {
  double proposal = 151.45, refinement = 0.81, output = 5.66, embedding = 94.31;
};

// What one face looked like in one frame.
struct Seen {
  cv::Rect2d box;
  int track;
  bool identified, known;
  std::string name;
};

struct Pass {
  std::string name;
  double fps = 0;
  long frames = 0, faces = 0, identifications = 0, fullPasses = 0;
  double decode = 0, fit = 0, follow = 0;  // seconds
  NetworkRuns runs;
  std::vector<std::vector<Seen>> seen;  // per frame
};

enum class Mode { kFollow, kEveryFace, kDetectionOnly };

Pass run(const std::string& clip, Detector& detector, Embedder& embedder, const Recogniser& recogniser, Mode mode,
         const FollowOptions& base, const std::string& name) {
  FollowOptions options = base;
  options.identifyEveryFace = mode == Mode::kEveryFace;
  if (mode != Mode::kFollow) options.detectEvery = 1;
  FaceFollower follower(detector, embedder, recogniser, options);
  VideoSource source(clip);
  Pass p;
  p.name = name;
  cv::Mat picture;
  const auto start = Clock::now();
  for (;;) {
    auto t = Clock::now();
    if (source.read(picture) != VideoSource::Read::kFrame) break;
    p.decode += since(t);
    t = Clock::now();
    const Letterbox fitted = letterbox(picture);
    p.fit += since(t);
    t = Clock::now();
    if (mode == Mode::kDetectionOnly) {
      p.faces += static_cast<long>(detector.detect(fitted, &p.runs).size());
      p.follow += since(t);
    } else {
      const std::vector<FollowedFace> faces = follower.process(picture, fitted);
      p.follow += since(t);
      p.faces += static_cast<long>(faces.size());
      std::vector<Seen> frame;
      for (const FollowedFace& f : faces) {
        const Track* track = follower.tracker().find(f.track);
        if (track == nullptr) continue;
        frame.push_back({f.face.box, f.track, track->identified, track->identity.known, track->identity.name});
      }
      p.seen.push_back(std::move(frame));
    }
    ++p.frames;
  }
  p.fps = p.frames / since(start);
  if (mode != Mode::kDetectionOnly) {
    p.identifications = follower.identifications();
    p.fullPasses = follower.fullPasses();
    p.runs = follower.runs();
  } else {
    p.fullPasses = p.frames;
  }
  return p;
}

void report(const Pass& p, const Costs& c) {
  const double n = static_cast<double>(std::max(1L, p.frames));
  const double p5 = p.runs.proposal / 5.0 / n, r = p.runs.refinement / n, o = p.runs.output / n;
  const double detection = p5 * c.proposal + r * c.refinement + o * c.output;
  const double embedding = p.identifications / n * c.embedding;
  std::printf("%s\n", p.name.c_str());
  std::printf("  %7.1f frames/s   %ld frames   %.2f faces/frame   %.3f identifications/frame\n", p.fps, p.frames,
              p.faces / n, p.identifications / n);
  std::printf("  time per frame: decode %.2f ms, fit %.2f ms, follow %.2f ms\n", 1000 * p.decode / n, 1000 * p.fit / n,
              1000 * p.follow / n);
  std::printf("  full passes: %.1f %% of frames\n", 100.0 * p.fullPasses / n);
  std::printf(
      "  networks per frame: proposal %.2f x 5 (384x288, 196x147, 100x75, 51x38, 26x20),"
      " refinement %.2f (24x24), output %.2f (48x48), embedding %.3f (128x128)\n",
      p5, r, o, p.identifications / n);
  std::printf("  AArch64 per frame: detection %.1f M instructions, with embeddings %.1f M\n", detection,
              detection + embedding);
}

double aarch64(const Pass& p, const Costs& c) {
  const double n = static_cast<double>(std::max(1L, p.frames));
  return (p.runs.proposal / 5.0 * c.proposal + p.runs.refinement * c.refinement + p.runs.output * c.output) / n;
}

// The faces of two passes over the same clip paired frame by frame (greedy,
// by overlap, at least 0.5).
std::vector<std::pair<const Seen*, const Seen*>> pairUp(const std::vector<Seen>& a, const std::vector<Seen>& b,
                                                        std::vector<const Seen*>& onlyA,
                                                        std::vector<const Seen*>& onlyB) {
  std::vector<std::pair<const Seen*, const Seen*>> pairs;
  std::vector<bool> takenB(b.size(), false);
  for (const Seen& s : a) {
    double best = 0.5;
    int at = -1;
    for (size_t j = 0; j < b.size(); ++j) {
      const double o = takenB[j] ? 0.0 : overlap(s.box, b[j].box);
      if (o >= best) best = o, at = static_cast<int>(j);
    }
    if (at < 0) {
      onlyA.push_back(&s);
    } else {
      takenB[static_cast<size_t>(at)] = true;
      pairs.emplace_back(&s, &b[static_cast<size_t>(at)]);
    }
  }
  for (size_t j = 0; j < b.size(); ++j)
    if (!takenB[j]) onlyB.push_back(&b[j]);
  return pairs;
}

std::string shown(const Seen& s) { return !s.identified ? "..." : s.known ? s.name : "unknown"; }

// What the user sees with `test` against `reference` (the cascade on every
// frame): the table of the closing comparison.
void compare(const Pass& reference, const Pass& test, int detectEvery) {
  long paired = 0, bothNamed = 0, sameName = 0, falseNames = 0, missed = 0, extra = 0;
  std::vector<double> offsets;
  std::map<int, long> firstSeen;              // reference track: its first frame
  std::map<int, long> foundAt;                // reference track: first frame test shows it
  std::map<int, int> lastPartnerOfReference;  // for id changes
  long idChangesTest = 0;
  const size_t frames = std::min(reference.seen.size(), test.seen.size());
  std::vector<const Seen*> onlyRef, onlyTest;
  // How far the reference's own boxes move from one frame to the next (the
  // scale "a few pixels" is judged on).
  std::vector<double> steps;
  std::map<int, cv::Rect2d> lastBox;
  auto cornerOffset = [](const cv::Rect2d& a, const cv::Rect2d& b) {
    return std::max(
        {std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.br().x - b.br().x), std::fabs(a.br().y - b.br().y)});
  };
  for (size_t f = 0; f < frames; ++f) {
    for (const Seen& s : reference.seen[f]) {
      auto it = lastBox.find(s.track);
      if (it != lastBox.end()) steps.push_back(cornerOffset(it->second, s.box));
      lastBox[s.track] = s.box;
    }
    onlyRef.clear();
    onlyTest.clear();
    const auto pairs = pairUp(reference.seen[f], test.seen[f], onlyRef, onlyTest);
    for (const Seen& s : reference.seen[f]) firstSeen.emplace(s.track, static_cast<long>(f));
    missed += static_cast<long>(onlyRef.size());
    extra += static_cast<long>(onlyTest.size());
    for (const Seen* s : onlyTest)
      if (s->identified && s->known) ++falseNames;  // a name where the cascade sees no face
    for (const auto& [r, t] : pairs) {
      ++paired;
      foundAt.emplace(r->track, static_cast<long>(f));
      offsets.push_back(cornerOffset(r->box, t->box));
      if (r->identified && t->identified) {
        ++bothNamed;
        if (shown(*r) == shown(*t)) ++sameName;
        else if (t->known) ++falseNames;
      }
      auto it = lastPartnerOfReference.find(r->track);
      if (it != lastPartnerOfReference.end() && it->second != t->track) ++idChangesTest;
      lastPartnerOfReference[r->track] = t->track;
    }
  }
  // Id changes of the reference itself: a reference track is one face, so
  // its own changes count the faces a track was lost on and started anew.
  long foundLate = 0, neverFound = 0, worstDelay = 0;
  for (const auto& [track, first] : firstSeen) {
    auto it = foundAt.find(track);
    if (it == foundAt.end()) {
      ++neverFound;
      continue;
    }
    worstDelay = std::max(worstDelay, it->second - first);
    if (it->second - first > detectEvery) ++foundLate;
  }
  auto quantile = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  std::printf("\nwhat the user sees: %s against %s\n", test.name.c_str(), reference.name.c_str());
  std::printf("  | check | result |\n  |---|---|\n");
  std::printf("  | faces of the reference seen, same face | %ld of %ld (%.2f %%); %ld seen only here |\n", paired,
              paired + missed, 100.0 * paired / std::max(1L, paired + missed), extra);
  std::printf("  | tracked faces named in both: same name | %ld of %ld (%.2f %%) |\n", sameName, bothNamed,
              100.0 * sameName / std::max(1L, bothNamed));
  std::printf("  | false names (a name the reference does not show there) | %ld face-frames |\n", falseNames);
  std::printf("  | faces that enter: found within %d frames | %ld of %zu (worst delay %ld frames, %ld never) |\n",
              detectEvery, static_cast<long>(firstSeen.size()) - foundLate - neverFound, firstSeen.size(), worstDelay,
              neverFound);
  std::printf("  | box corners off by (picture pixels) | median %.1f, 95th %% %.1f, max %.1f |\n",
              quantile(offsets, 0.5), quantile(offsets, 0.95), quantile(offsets, 1.0));
  std::printf("  | (the reference's own corners, frame to frame) | median %.1f, 95th %% %.1f, max %.1f |\n",
              quantile(steps, 0.5), quantile(steps, 0.95), quantile(steps, 1.0));
  std::printf("  | track id changes under one reference track | %ld |\n", idChangesTest);
}

bool parseCosts(const std::string& text, Costs& c) {
  std::istringstream in(text);
  char comma1 = 0, comma2 = 0, comma3 = 0;
  return static_cast<bool>(in >> c.proposal >> comma1 >> c.refinement >> comma2 >> c.output >> comma3 >> c.embedding) &&
         comma1 == ',' && comma2 == ',' && comma3 == ',';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_video CLIP [--passes N] [--detect-every N] [--margin M] [--output-only]"
                 " [--costs P,R,O,E] [--no-baselines]\n";
    return 2;
  }
  const std::string clip = argv[1];
  int passes = 2;
  bool baselines = true;
  FollowOptions options;
  Costs costs;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--passes" && hasValue) passes = std::max(1, std::atoi(argv[++i]));
    else if (a == "--detect-every" && hasValue) options.detectEvery = std::max(1, std::atoi(argv[++i]));
    else if (a == "--margin" && hasValue) options.refineMargin = std::atof(argv[++i]);
    else if (a == "--output-only") options.refineThroughRefinement = false;
    else if (a == "--no-baselines") baselines = false;
    else if (a == "--costs" && hasValue && parseCosts(argv[i + 1], costs)) ++i;
    else {
      std::cerr << "bench_video: unknown or incomplete option " << a << "\n";
      return 2;
    }
  }
  cv::setNumThreads(0);  // OpenCV's own work on the calling thread
  try {
    Detector detector;
    Embedder embedder;
    Recogniser recogniser;
    if (!recogniser.ready()) std::cerr << "bench_video: note: nobody enrolled; identification is skipped\n";
    std::ostringstream followName;
    followName << "--detect-every " << options.detectEvery << " (margin " << options.refineMargin
               << (options.refineThroughRefinement ? ", refinement then output network" : ", output network") << ")";
    Pass every, guided, everyFace, detection;
    for (int i = 0; i < passes; ++i) {
      FollowOptions one = options;
      one.detectEvery = 1;
      const Pass e = run(clip, detector, embedder, recogniser, Mode::kFollow, one, "--detect-every 1");
      const Pass g = run(clip, detector, embedder, recogniser, Mode::kFollow, options, followName.str());
      if (e.fps > every.fps) every = e;
      if (g.fps > guided.fps) guided = g;
      if (!baselines) continue;
      const Pass f =
          run(clip, detector, embedder, recogniser, Mode::kEveryFace, options, "every face identified in every frame");
      const Pass d =
          run(clip, detector, embedder, recogniser, Mode::kDetectionOnly, options, "decode + detection only");
      if (f.fps > everyFace.fps) everyFace = f;
      if (d.fps > detection.fps) detection = d;
    }
    std::printf("clip %s, best of %d passes each\n", clip.c_str(), passes);
    report(every, costs);
    report(guided, costs);
    if (baselines) {
      report(everyFace, costs);
      report(detection, costs);
    }
    std::printf(
        "\n%s against --detect-every 1: %.2fx the frames per second, %.1fx fewer AArch64 detection "
        "instructions per frame\n",
        guided.name.c_str(), guided.fps / every.fps, aarch64(every, costs) / std::max(1e-9, aarch64(guided, costs)));
    compare(every, guided, options.detectEvery);
  } catch (const HostError& e) {
    std::cerr << "bench_video: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
