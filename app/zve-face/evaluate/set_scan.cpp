#include "evaluate/set_scan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "base/common.h"
#include "base/pictures.h"
#include "host/files.h"
#include "host/frame.h"
#ifdef ZVE_FACE_HOST_VIDEO
#include "host/video_source.h"
#endif

namespace fs = std::filesystem;
using namespace zvehost;

namespace zvecli {

namespace {

bool isClip(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".mp4" || ext == ".avi" || ext == ".mkv" || ext == ".mov" || ext == ".webm";
}

#ifdef ZVE_FACE_HOST_VIDEO
constexpr bool kReadsClips = true;
#else
constexpr bool kReadsClips = false;
#endif

// The pictures and clips of a folder, sorted; clips a build cannot read are
// reported, other files left out.
std::vector<std::string> picturesIn(const fs::path& dir, Problems& problems) {
  std::vector<std::string> pictures;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const bool clip = isClip(p);
    if (isPictureFile(p.string()) || (clip && kReadsClips)) {
      pictures.push_back(p.string());
    } else if (clip) {
      problems.report(p.string() + ": this build reads no video clips (OpenCV videoio missing); skipped");
    }
  }
  if (ec) problems.report(dir.string() + ": cannot list the folder: " + ec.message());
  std::sort(pictures.begin(), pictures.end());
  return pictures;
}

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
        problems.report(folder.string() + ": label " + std::to_string(label) + " is already '" + p.name + "'; skipped");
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

}  // namespace

std::vector<Shot> shotsOf(const std::string& path, size_t maxFrames, Problems& problems) {
  if (!isClip(path)) return {Shot{path, path, {}}};
  std::vector<Shot> shots;
#ifdef ZVE_FACE_HOST_VIDEO
  try {
    VideoSource clip(path);
    const double fps = clip.fps() > 0 ? clip.fps() : 25.0;
    const long frames = clip.frameCount();
    const long step =
        frames > 0 ? std::max<long>(1, frames / static_cast<long>(maxFrames)) : std::max<long>(1, std::lround(2 * fps));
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

EvaluationSet scanSet(const std::string& setPath, Problems& problems) {
  const fs::path set(setPath);
  std::error_code ec;
  if (!fs::is_directory(set, ec)) throw HostError(setPath + ": no such folder");
  EvaluationSet s;
  scanPeople(set / "enrol", true, s.people, problems);
  scanPeople(set / "probe", false, s.people, problems);
  if (fs::is_directory(set / "strangers", ec)) {
    s.strangers = picturesIn(set / "strangers", problems);
  } else {
    problems.report((set / "strangers").string() + ": folder missing; no stranger measured");
  }
  for (const auto& [label, p] : s.people) {
    if (p.label < 0 && !p.probe.empty()) {
      problems.report("probe/" + std::to_string(label) + "_" + p.name +
                      ": nobody enrolled under that label; its pictures are measured as strangers'");
      s.strangers.insert(s.strangers.end(), p.probe.begin(), p.probe.end());
    }
  }
  return s;
}

}  // namespace zvecli
