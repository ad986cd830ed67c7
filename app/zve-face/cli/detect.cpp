// zve-face detect: the faces of pictures, drawn on a copy of each picture
// and listed in a JSON file beside it.
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "base/pictures.h"
#include "host/detector.h"
#include "host/files.h"
#include "output/face_json.h"

using namespace zvehost;

namespace zvecli {

const char* const kDetectUsage =
    "  zve-face detect   [--out DIR] [--csv FILE] [--zoom Z] IMAGE|FOLDER...\n"
    "      finds faces; writes DIR/<picture>.png (boxes, landmarks drawn) and .json,\n"
    "      and with --csv one line per face (-: on stdout); a second pass looks at each\n"
    "      picture Z times larger (default 1.4, 0: none)\n";

namespace {

struct DetectOptions {
  std::string out = "out";
  std::string csv;
  double zoom = kStillZoom;
  std::vector<std::string> pictures;
};

std::string detectionJson(const std::string& path, const cv::Mat& picture, const std::vector<Face>& faces) {
  std::vector<zveout::Object> listed;
  for (const Face& f : faces) listed.push_back(zveout::detectedFace(f, picture));
  zveout::Object head;
  head.add("image", path).add("width", picture.cols).add("height", picture.rows);
  return head.pictureText(listed);
}

const std::vector<std::string> kCsvHeader = {
    "picture",     "face",        "left",   "top",    "right",        "bottom",       "left_eye_x",    "left_eye_y",
    "right_eye_x", "right_eye_y", "nose_x", "nose_y", "mouth_left_x", "mouth_left_y", "mouth_right_x", "mouth_right_y"};

void csvRows(CsvTable& csv, const std::string& path, const cv::Mat& picture, const std::vector<Face>& faces) {
  for (size_t k = 0; k < faces.size(); ++k) {
    const auto b = clippedBox(faces[k].box, picture);
    std::vector<std::string> row = {path,
                                    std::to_string(k + 1),
                                    std::to_string(b[0]),
                                    std::to_string(b[1]),
                                    std::to_string(b[2]),
                                    std::to_string(b[3])};
    for (const auto& p : faces[k].landmarks) {
      row.push_back(std::to_string(std::lround(p.x)));
      row.push_back(std::to_string(std::lround(p.y)));
    }
    csv.row(row);
  }
}

}  // namespace

int cmdDetect(int argc, char** argv, int first) {
  DetectOptions o;
  CLI::App app{"", "zve-face detect"};
  setUpCommand(app, kDetectUsage);
  addOut(app, o.out, "DIR", "folder for the annotated pictures and their JSON (default ./out)");
  addCsv(app, o.csv);
  addZoom(app, o.zoom);
  addPictures(app, o.pictures);
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (o.pictures.empty()) throw UsageError("detect needs at least one IMAGE or FOLDER", app.help());
  const std::vector<std::string> pictures = picturesOf(o.pictures);

  makeDirs(o.out);
  Detector detector;
  std::unique_ptr<CsvTable> csv;
  if (!o.csv.empty()) csv = std::make_unique<CsvTable>(o.csv, kCsvHeader);
  std::ostream& report = csv && csv->toStdout() ? std::cerr : std::cout;
  OutputNames outputs(o.out);
  const int status = eachPicture(pictures, [&](size_t i, const std::string& path, const cv::Mat& picture) {
    const std::vector<Face> faces = detector.detectStill(picture, o.zoom);
    cv::Mat annotated = picture.clone();
    for (size_t k = 0; k < faces.size(); ++k) {
      drawFace(annotated, clippedBox(faces[k].box, picture), std::to_string(k + 1), cv::Scalar(0, 220, 0));
      drawLandmarks(annotated, faces[k].landmarks);
    }
    const std::string stem = outputs.next(path);
    writePng(stem + ".png", annotated);
    writeText(stem + ".json", detectionJson(path, picture, faces));
    if (csv) csvRows(*csv, path, picture, faces);
    report << progress(i, pictures.size()) << path << ": " << faces.size() << " face" << (faces.size() == 1 ? "" : "s")
           << " -> " << stem << ".png, " << stem << ".json" << std::endl;
  });
  if (csv) csv->close();
  return status;
}

const CommandEntry kDetectEntry({"detect", "", "[--out DIR] [--csv FILE] [--zoom Z] IMAGE|FOLDER...",
                                 "finds faces: DIR/<picture>.png (boxes, landmarks), .json; --csv: CSV lines",
                                 cmdDetect, 10});

}  // namespace zvecli
