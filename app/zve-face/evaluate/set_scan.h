// The evaluation set on disk: SET/enrol/<label>_<name>/ (pictures or clips
// to enrol each person from), SET/probe/<label>_<name>/ (their faces to
// identify) and SET/strangers/ (faces of nobody enrolled), read into lists of
// files; every fault is reported and the rest still measured.
#ifndef ZVE_FACE_EVALUATE_SET_SCAN_H
#define ZVE_FACE_EVALUATE_SET_SCAN_H

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/embedder.h"
#include "base/common.h"
#include "host/frame.h"

namespace zvecli {

// Problems found on the way: one line each on stderr, counted.
struct Problems {
  int count = 0;
  void report(const std::string& line) {
    fail(line);
    ++count;
  }
};

// One picture, or one frame of a clip (read at once, so a clip is opened
// only once); a picture's pixels are read when it is used.
struct Shot {
  std::string name;  // the picture's path, or "clip.mp4@12.0s"
  std::string path;
  cv::Mat frame;  // a clip's frame; empty for a picture
  cv::Mat picture() const { return frame.empty() ? zvehost::loadPicture(path) : frame; }
};

// A picture as one shot; a clip as at most maxFrames frames spread evenly
// over it (its frame count from the container, else one frame every 2 s).
std::vector<Shot> shotsOf(const std::string& path, size_t maxFrames, Problems& problems);

struct Person {
  int label = -1;
  std::string name;
  std::vector<std::string> enrol, probe;
  std::vector<zvehost::Embedding> samples;  // the 20 enrolment embeddings
};

struct EvaluationSet {
  std::map<int, Person> people;  // by label; label -1 when only probes named it
  std::vector<std::string> strangers;
};

// The set's files. Probes of a label nobody is enrolled under are measured
// as strangers'. Throws HostError when `set` is not a folder.
EvaluationSet scanSet(const std::string& set, Problems& problems);

}  // namespace zvecli

#endif  // ZVE_FACE_EVALUATE_SET_SCAN_H
