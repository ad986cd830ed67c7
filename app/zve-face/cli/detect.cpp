// zve-face detect: the faces of pictures, drawn on a copy of each picture
// and listed in a JSON file beside it.
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/options.h"
#include "host/detector.h"
#include "host/files.h"

using namespace zvehost;

namespace zvecli {

const char* const kDetectUsage =
    "  zve-face detect   [--out DIR] [--zoom Z] IMAGE...\n"
    "      finds faces; writes DIR/<picture>.png (boxes, landmarks drawn) and .json;\n"
    "      a second pass looks at each picture Z times larger (default 1.4, 0: none)\n";

namespace {

struct DetectOptions {
  std::string out = "out";
  double zoom = kStillZoom;
  std::vector<std::string> pictures;
};

std::string detectionJson(const std::string& path, const cv::Mat& picture, const std::vector<Face>& faces) {
  std::ostringstream json;
  json << "{\n  \"image\": " << jsonString(path) << ",\n  \"width\": " << picture.cols
       << ",\n  \"height\": " << picture.rows << ",\n  \"faces\": [";
  for (size_t k = 0; k < faces.size(); ++k) {
    const auto b = clippedBox(faces[k].box, picture);
    const auto& fb = faces[k].frameBox;
    json << (k ? "," : "") << "\n    {\"box\": [" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3]
         << "], \"frame_box\": [" << fb[0] << ", " << fb[1] << ", " << fb[2] << ", " << fb[3]
         << "], \"landmarks\": [";
    for (int n = 0; n < kLandmarks; ++n) {
      json << (n ? ", " : "") << "[" << std::lround(faces[k].landmarks[n].x) << ", "
           << std::lround(faces[k].landmarks[n].y) << "]";
    }
    json << "]}";
  }
  json << (faces.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return json.str();
}

}  // namespace

int cmdDetect(int argc, char** argv, int first) {
  DetectOptions o;
  CLI::App app{"", "zve-face detect"};
  setUpCommand(app, kDetectUsage);
  addOut(app, o.out, "DIR", "folder for the annotated pictures and their JSON (default ./out)");
  addZoom(app, o.zoom);
  app.add_option("IMAGE", o.pictures, "pictures");
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (o.pictures.empty()) throw UsageError("detect needs at least one IMAGE", app.help());

  makeDirs(o.out);
  Detector detector;
  OutputNames outputs(o.out);
  int failures = 0;
  for (size_t i = 0; i < o.pictures.size(); ++i) {
    const std::string& path = o.pictures[i];
    try {
      const cv::Mat picture = loadPicture(path);
      const std::vector<Face> faces = detector.detectStill(picture, o.zoom);
      cv::Mat annotated = picture.clone();
      for (size_t k = 0; k < faces.size(); ++k) {
        drawFace(annotated, clippedBox(faces[k].box, picture), std::to_string(k + 1), cv::Scalar(0, 220, 0));
        drawLandmarks(annotated, faces[k].landmarks);
      }
      const std::string stem = outputs.next(path);
      writePng(stem + ".png", annotated);
      writeText(stem + ".json", detectionJson(path, picture, faces));
      std::cout << progress(i, o.pictures.size()) << path << ": " << faces.size() << " face"
                << (faces.size() == 1 ? "" : "s") << " -> " << stem << ".png, " << stem << ".json" << std::endl;
    } catch (const HostError& e) {
      fail(e.what());
      ++failures;
    }
  }
  return failedPictures(failures, o.pictures.size());
}

}  // namespace zvecli
