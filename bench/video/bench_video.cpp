// Frames per second of the whole video path on one clip, in one run: decode,
// fit to the frame, detect, then either follow the faces and identify a
// track only when it wants it, or identify every face in every frame. Both
// ways run in turn, twice each, and the better pass of each is reported with
// their ratio; a pass that only decodes and detects shows the ceiling that
// detection on every frame sets.
//
//   bench_video CLIP [--passes N]
//
// Run it in a working folder holding ./ruvo/ with people enrolled (see
// bench/video/run.sh, which makes the clip and the folder and pins the
// process to one core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>

#include "host/face_follower.h"
#include "host/files.h"
#include "host/video_source.h"

using namespace zvehost;

namespace {

struct Pass {
  double fps = 0;
  long frames = 0, faces = 0, identifications = 0;
};

enum class Mode { kTracking, kEveryFace, kDetectionOnly };

Pass run(const std::string& clip, Detector& detector, Embedder& embedder, const Recogniser& recogniser, Mode mode) {
  FollowOptions options;
  options.identifyEveryFace = mode == Mode::kEveryFace;
  FaceFollower follower(detector, embedder, recogniser, options);
  VideoSource source(clip);
  Pass p;
  cv::Mat picture;
  const auto start = std::chrono::steady_clock::now();
  while (source.read(picture) == VideoSource::Read::kFrame) {
    const Letterbox fitted = letterbox(picture);
    p.faces += static_cast<long>(mode == Mode::kDetectionOnly ? detector.detect(fitted).size()
                                                              : follower.process(picture, fitted).size());
    ++p.frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.fps = p.frames / seconds;
  p.identifications = follower.identifications();
  return p;
}

void report(const char* name, const Pass& p) {
  std::printf("%-28s %7.1f frames/s  %5ld frames  %.2f faces/frame  %.3f identifications/frame\n", name, p.fps,
              p.frames, static_cast<double>(p.faces) / std::max(1L, p.frames),
              static_cast<double>(p.identifications) / std::max(1L, p.frames));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_video CLIP [--passes N]\n";
    return 2;
  }
  const std::string clip = argv[1];
  int passes = 2;
  if (argc >= 4 && std::string(argv[2]) == "--passes") passes = std::max(1, std::atoi(argv[3]));
  cv::setNumThreads(0);  // OpenCV's own work on the calling thread
  try {
    Detector detector;
    Embedder embedder;
    Recogniser recogniser;
    if (!recogniser.ready()) std::cerr << "bench_video: note: nobody enrolled; identification is skipped\n";
    Pass tracked, every, detection;
    for (int i = 0; i < passes; ++i) {
      const Pass t = run(clip, detector, embedder, recogniser, Mode::kTracking);
      const Pass e = run(clip, detector, embedder, recogniser, Mode::kEveryFace);
      const Pass d = run(clip, detector, embedder, recogniser, Mode::kDetectionOnly);
      if (t.fps > tracked.fps) tracked = t;
      if (e.fps > every.fps) every = e;
      if (d.fps > detection.fps) detection = d;
    }
    std::printf("clip %s, best of %d passes each\n", clip.c_str(), passes);
    report("tracking", tracked);
    report("every face, every frame", every);
    report("decode + detection only", detection);
    std::printf("ratio tracking / every face: %.2fx\n", tracked.fps / every.fps);
  } catch (const HostError& e) {
    std::cerr << "bench_video: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
