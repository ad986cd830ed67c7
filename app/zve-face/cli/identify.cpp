// zve-face identify: every face of pictures named, or called unknown, or
// reported too poor to judge; drawn on a copy of each picture and listed in
// a JSON file beside it.
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "base/pictures.h"
#include "host/detector.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/pipeline.h"
#include "host/recognition.h"
#include "lightened_zve.h"
#include "output/face_json.h"

using namespace zvehost;

namespace zvecli {

const char* const kIdentifyUsage =
    "  zve-face identify [--out DIR] [--csv FILE] [--crop MODE] [--zoom Z] [--threshold P]\n"
    "                    [--similarity S] [--margin M] IMAGE|FOLDER...\n"
    "      names a face when the classifier's probability is >= P, the similarity to the\n"
    "      person's enrolled faces >= S and >= M above anyone else's (defaults 0, 0.55,\n"
    "      0.05, or the working folder's ./ruvo/omz_data/thresholds.txt); otherwise the\n"
    "      face is \"unknown\"; faces too small or blurred to judge are reported as such\n";

namespace {

struct IdentifyArgs {
  std::string out = "out";
  std::string csv;
  std::optional<CropMode> crop;
  double zoom = kStillZoom;
  DecisionOptions decision;
  std::vector<std::string> pictures;
};

// What one picture's identification gives: the annotated copy, the JSON
// file's text, the summary after the picture's name on stdout and the CSV
// lines.
struct PictureResult {
  cv::Mat annotated;
  std::string json, line;
  std::vector<std::vector<std::string>> rows;
};

// The CSV columns: the decision ("name" and "label" empty for a stranger),
// then the nearest person and the scores, as in the JSON file.
const std::vector<std::string> kCsvHeader = {
    "picture",     "face",   "left",          "top",          "right",      "bottom",      "name",
    "known",       "label",  "nearest_label", "nearest_name", "similarity", "rival_label", "rival_similarity",
    "probability", "quality"};

std::vector<std::string> csvRow(const std::string& path, size_t k, const std::array<int, 4>& b, const Identity& id) {
  const bool judged = id.label >= 0;
  const auto label = [](int l) { return l < 0 ? std::string() : std::to_string(l); };
  return {path,
          std::to_string(k + 1),
          std::to_string(b[0]),
          std::to_string(b[1]),
          std::to_string(b[2]),
          std::to_string(b[3]),
          id.known ? id.name : std::string(),
          id.known ? "yes" : "no",
          id.known ? label(id.label) : std::string(),
          label(id.label),
          judged ? id.name : std::string(),
          csvNumber(id.similarity),
          label(id.rivalLabel),
          csvNumber(id.rival),
          csvNumber(id.probability),
          id.quality};
}

PictureResult describePicture(const std::string& path, const cv::Mat& picture, const std::vector<IdentifiedFace>& faces,
                              const DecisionThresholds& thresholds, CropMode crop) {
  PictureResult r;
  r.annotated = picture.clone();
  std::ostringstream line;
  line << std::fixed << std::setprecision(2);
  zveout::Object head;
  head.add("image", path)
      .add("width", picture.cols)
      .add("height", picture.rows)
      .add("threshold", thresholds.probability)
      .add("similarity_threshold", thresholds.similarity)
      .add("margin", thresholds.margin)
      .add("crop", cropName(crop));
  std::vector<zveout::Object> listed;
  for (size_t k = 0; k < faces.size(); ++k) {
    const Identity& id = faces[k].identity;
    const std::string& problem = id.quality;
    const auto& b = faces[k].box;
    std::ostringstream caption;
    caption << std::fixed << std::setprecision(2);
    if (!problem.empty()) {
      caption << problem;
    } else {
      caption << (id.known ? id.name : std::string("unknown")) << " sim " << id.similarity;
    }
    drawFace(
        r.annotated, b, caption.str(),
        id.known ? cv::Scalar(0, 220, 0) : (problem.empty() ? cv::Scalar(0, 140, 255) : cv::Scalar(160, 160, 160)));
    listed.push_back(zveout::identifiedFace(b, id));
    r.rows.push_back(csvRow(path, k, b, id));
    line << (k ? ", " : ": ");
    if (!problem.empty()) {
      line << "face " << problem;
    } else if (id.known) {
      line << id.name << " (similarity " << id.similarity << ")";
    } else {
      line << "unknown (nearest " << id.name << ", similarity " << id.similarity << ")";
    }
  }
  r.json = head.pictureText(listed);
  r.line = faces.empty() ? std::string(": 0 faces") : line.str();
  return r;
}

}  // namespace

int cmdIdentify(int argc, char** argv, int first) {
  IdentifyArgs o;
  CLI::App app{"", "zve-face identify"};
  setUpCommand(app, kIdentifyUsage);
  addOut(app, o.out, "DIR", "folder for the annotated pictures and their JSON (default ./out)");
  addCsv(app, o.csv);
  addCrop(app, o.crop);
  addZoom(app, o.zoom);
  addDecision(app, o.decision);
  addPictures(app, o.pictures);
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (o.pictures.empty()) throw UsageError("identify needs at least one IMAGE or FOLDER", app.help());
  const std::vector<std::string> pictures = picturesOf(o.pictures);
  {
    std::ifstream model(kSvmModel);
    if (!model) throw HostError(std::string(kSvmModel) + " not found: enrol people first (zve-face enrol)");
  }
  makeDirs(o.out);
  CropMode savedCrop = CropMode::kAligned;
  const DecisionThresholds thresholds = o.decision.over(workingThresholds(&savedCrop));
  const bool saved = static_cast<bool>(std::ifstream(kThresholdsFile));
  IdentifyOptions options;
  options.crop = o.crop.value_or(savedCrop);
  options.zoom = o.zoom;
  const CropMode crop = options.crop;
  Detector detector;
  Embedder embedder;
  Recogniser recogniser(thresholds);
  if (!recogniser.ready()) throw HostError(std::string(kSvmModel) + " holds no enrolled person");
  std::unique_ptr<CsvTable> csv;
  if (!o.csv.empty()) csv = std::make_unique<CsvTable>(o.csv, kCsvHeader);
  std::ostream& report = csv && csv->toStdout() ? std::cerr : std::cout;
  report << std::fixed << std::setprecision(2) << "named when probability >= " << thresholds.probability
         << ", similarity >= " << thresholds.similarity << " and >= " << thresholds.margin << " above anyone else ("
         << cropName(crop) << " crops" << (saved ? std::string(", from ") + kThresholdsFile : "") << ")" << std::endl;
  report.unsetf(std::ios::floatfield);

  OutputNames outputs(o.out);
  const int status = eachPicture(pictures, [&](size_t i, const std::string& path, const cv::Mat& picture) {
    const PictureResult r = describePicture(
        path, picture, identifyPicture(recogniser, detector, embedder, picture, options), thresholds, crop);
    const std::string stem = outputs.next(path);
    writePng(stem + ".png", r.annotated);
    writeText(stem + ".json", r.json);
    for (const auto& row : r.rows) {
      if (csv) csv->row(row);
    }
    report << progress(i, pictures.size()) << path << " -> " << stem << ".png" << r.line << std::endl;
  });
  svm_zve_exit();
  if (csv) csv->close();
  return status;
}

const CommandEntry kIdentifyEntry({"identify", "", "[--out DIR] [--csv FILE] [--threshold P] [OPTIONS] IMAGE|FOLDER...",
                                   "names each face, or calls it unknown, or too poor to judge", cmdIdentify, 30});

}  // namespace zvecli
