// zve-face: a command-line host of libzve_face.so. It drives the library
// only through its exported entries, as a camera application would, on
// picture files instead of camera frames:
//
//   zve-face detect   [--out DIR] IMAGE...
//   zve-face enrol    [--align] LABEL NAME IMAGE...
//   zve-face identify [--out DIR] [--threshold P] [--align] IMAGE...
//
// Run it in a working directory holding ./ruvo/ (embedding network and fully
// connected parameters); ./ruvo/omz_data/ is created when missing. The
// detection networks are read from /home/ubuntu/models/.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common.h"
#include "host/detector.h"
#include "lightened_zve.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/people.h"
#include "host/recognition.h"

using namespace zvehost;
using namespace zvecli;

namespace {

// Faces identified with a lower probability are shown as "unknown". Chosen
// from the test photographs (see README.md, "Choosing the threshold").
constexpr double kDefaultThreshold = 0.55;

const char* const kUsage =
    "usage:\n"
    "  zve-face detect   [--out DIR] IMAGE...\n"
    "      finds faces; writes DIR/<picture>.png (boxes, landmarks drawn) and .json\n"
    "  zve-face enrol    [--align] LABEL NAME IMAGE...\n"
    "      enrols one person (integer LABEL >= 0, display NAME) from the largest face\n"
    "      of each picture: 20 embeddings, augmented when fewer than 20 pictures\n"
    "  zve-face identify [--out DIR] [--threshold P] [--align] IMAGE...\n"
    "      names every face; below probability P (default 0.55) a face is \"unknown\"\n"
    "--align embeds faces warped onto a five-point template by their landmarks instead\n"
    "of square crops; enrol and identify with the same choice.\n"
    "DIR defaults to ./out. Run in a folder holding ./ruvo/; detection networks are\n"
    "read from /home/ubuntu/models/.\n";

struct Options {
  std::string out = "out";
  double threshold = kDefaultThreshold;
  bool align = false;  // --align: embed landmark-aligned faces instead of square crops
  std::vector<std::string> args;
};

Options parseOptions(int argc, char** argv, int first, bool allowThreshold, bool allowAlign) {
  Options o;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" || a == "--threshold") {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--out") {
        if (v.empty()) throw UsageError("--out needs a folder");
        o.out = v;
      } else {
        if (!allowThreshold) throw UsageError("--threshold is an option of identify only");
        char* end = nullptr;
        errno = 0;
        o.threshold = std::strtod(v.c_str(), &end);
        if (errno != 0 || end == v.c_str() || *end != '\0' || !(o.threshold >= 0.0 && o.threshold <= 1.0)) {
          throw UsageError("--threshold takes a probability between 0 and 1, not '" + v + "'");
        }
      }
    } else if (a == "--align") {
      if (!allowAlign) throw UsageError("--align is an option of enrol and identify");
      o.align = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) o.args.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      throw UsageError("unknown option " + a);
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

int cmdDetect(const Options& o) {
  if (o.args.empty()) throw UsageError("detect needs at least one IMAGE");
  makeDirs(o.out);
  Detector detector;
  OutputNames outputs(o.out);
  int failures = 0;
  for (size_t i = 0; i < o.args.size(); ++i) {
    const std::string& path = o.args[i];
    try {
      const cv::Mat picture = loadPicture(path);
      const std::vector<Face> faces = detector.detect(picture);
      cv::Mat annotated = picture.clone();
      std::ostringstream json;
      json << "{\n  \"image\": " << jsonString(path) << ",\n  \"width\": " << picture.cols
           << ",\n  \"height\": " << picture.rows << ",\n  \"faces\": [";
      for (size_t k = 0; k < faces.size(); ++k) {
        const auto b = clippedBox(faces[k].box, picture);
        drawFace(annotated, b, std::to_string(k + 1), cv::Scalar(0, 220, 0));
        drawLandmarks(annotated, faces[k].landmarks);
        json << (k ? "," : "") << "\n    {\"box\": [" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3]
             << "], \"frame_box\": [" << faces[k].frameBox[0] << ", " << faces[k].frameBox[1] << ", "
             << faces[k].frameBox[2] << ", " << faces[k].frameBox[3] << "], \"landmarks\": [";
        for (int n = 0; n < kLandmarks; ++n) {
          json << (n ? ", " : "") << "[" << std::lround(faces[k].landmarks[n].x) << ", "
               << std::lround(faces[k].landmarks[n].y) << "]";
        }
        json << "]}";
      }
      json << (faces.empty() ? "]\n}\n" : "\n  ]\n}\n");
      const std::string stem = outputs.next(path);
      writePng(stem + ".png", annotated);
      writeText(stem + ".json", json.str());
      std::cout << progress(i, o.args.size()) << path << ": " << faces.size() << " face"
                << (faces.size() == 1 ? "" : "s") << " -> " << stem << ".png, " << stem << ".json" << std::endl;
      if (faces.empty()) {
        fail(path + ": no face found");
        ++failures;
      }
    } catch (const HostError& e) {
      fail(e.what());
      ++failures;
    }
  }
  if (failures) fail(std::to_string(failures) + " of " + std::to_string(o.args.size()) + " pictures failed");
  return failures ? 1 : 0;
}

int cmdEnrol(const Options& o) {
  if (o.args.size() < 3) throw UsageError("enrol needs LABEL NAME IMAGE...");
  int label = 0;
  if (!parseLabel(o.args[0], label)) throw UsageError("LABEL must be a whole number >= 0, not '" + o.args[0] + "'");
  const std::string name = o.args[1];
  if (!nameProblem(name).empty()) throw UsageError("NAME must be one line of text not starting with a space");
  const std::vector<std::string> pictures(o.args.begin() + 2, o.args.end());

  ensureDataDir();
  auto names = readNames();
  for (const auto& [l, n] : names) {
    if (l == label && n != name) {
      throw HostError("label " + std::to_string(label) + " is already enrolled as '" + n +
                      "'; choose another label (or the same name to add pictures of that person)");
    }
  }

  // Pictures used: all when 20 or fewer, otherwise 20 spread evenly.
  std::vector<size_t> chosen;
  if (pictures.size() <= static_cast<size_t>(kEnrolSamples)) {
    for (size_t i = 0; i < pictures.size(); ++i) chosen.push_back(i);
  } else {
    for (size_t i = 0; i < static_cast<size_t>(kEnrolSamples); ++i) chosen.push_back(i * pictures.size() / kEnrolSamples);
  }

  // Find the largest face of every picture first: nothing is written unless
  // all of them have one. Both networks' files are checked before any work.
  Detector detector;
  Embedder embedder;
  std::vector<EnrolmentFace> chosenFaces;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const std::string& path = pictures[chosen[i]];
    cv::Mat picture = loadPicture(path);
    const std::vector<Face> faces = detector.detect(picture);
    if (faces.empty()) throw HostError(path + ": no face found; nothing enrolled");
    const Face* largest = &faces[0];
    for (const Face& f : faces) {
      if (f.box.area() > largest->box.area()) largest = &f;
    }
    const auto b = clippedBox(largest->box, picture);
    std::cout << progress(i, chosen.size()) << path << ": " << faces.size() << " face"
              << (faces.size() == 1 ? "" : "s") << ", using the largest at [" << b[0] << ", " << b[1] << ", "
              << b[2] << ", " << b[3] << "]" << std::endl;
    chosenFaces.push_back({picture, *largest});
  }

  int augmented = 0;
  const auto samples =
      enrolmentEmbeddings(embedder, chosenFaces, o.align ? CropMode::kAligned : CropMode::kSquare, augmented);
  std::cout << "training the classifier on every enrolled face..." << std::endl;
  const EnrolmentResult result = enrolPerson(label, name, samples);
  std::cout << "enrolled label " << label << " (" << name << "): " << kEnrolSamples << " embeddings from "
            << chosenFaces.size() << " picture" << (chosenFaces.size() == 1 ? "" : "s");
  if (augmented) std::cout << " (" << augmented << " of them mirrored / shifted / scaled copies)";
  std::cout << (result.addedToExisting ? ", added to the samples already enrolled" : "") << "\n"
            << "model " << kSvmModel << " now covers " << result.people << " "
            << (result.people == 1 ? "person" : "people") << "; names in " << kNamesFile << std::endl;
  if (result.people == 1) {
    std::cout << "note: with one person enrolled every face matches them; enrol at least two people" << std::endl;
  }
  return 0;
}

int cmdIdentify(const Options& o) {
  if (o.args.empty()) throw UsageError("identify needs at least one IMAGE");
  {
    std::ifstream model(kSvmModel);
    if (!model) throw HostError(std::string(kSvmModel) + " not found: enrol people first (zve-face enrol)");
  }
  makeDirs(o.out);
  Detector detector;
  Embedder embedder;
  DecisionThresholds thresholds;
  thresholds.probability = o.threshold;
  Recogniser recogniser(thresholds);
  if (!recogniser.ready()) throw HostError(std::string(kSvmModel) + " holds no enrolled person");
  if (recogniser.classes() == 1) std::cout << "note: one person enrolled: every face matches them" << std::endl;

  OutputNames outputs(o.out);
  int failures = 0;
  for (size_t i = 0; i < o.args.size(); ++i) {
    const std::string& path = o.args[i];
    try {
      const cv::Mat picture = loadPicture(path);
      const std::vector<Face> faces = detector.detect(picture);
      cv::Mat annotated = picture.clone();
      std::ostringstream json, line;
      json << std::fixed << std::setprecision(4);
      line << std::fixed << std::setprecision(2);
      json << "{\n  \"image\": " << jsonString(path) << ",\n  \"width\": " << picture.cols
           << ",\n  \"height\": " << picture.rows << ",\n  \"threshold\": " << o.threshold << ",\n  \"faces\": [";
      for (size_t k = 0; k < faces.size(); ++k) {
        const Identity id =
            recogniser.identify(embedder.embed(picture, faces[k], o.align ? CropMode::kAligned : CropMode::kSquare));
        const bool known = id.known;
        const std::string& who = id.name;
        const int label = id.label;
        const double prob = id.probability;
        const auto b = clippedBox(faces[k].box, picture);
        std::ostringstream caption;
        caption << std::fixed << std::setprecision(2) << (known ? who : std::string("unknown")) << " " << prob;
        drawFace(annotated, b, caption.str(), known ? cv::Scalar(0, 220, 0) : cv::Scalar(0, 140, 255));
        json << (k ? "," : "") << "\n    {\"box\": [" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3]
             << "], \"label\": " << label << ", \"name\": " << jsonString(who) << ", \"probability\": " << prob
             << ", \"similarity\": " << id.similarity << ", \"known\": " << (known ? "true" : "false") << "}";
        line << (k ? ", " : ": ") << (known ? who : "unknown (nearest " + who + ")") << " " << prob;
      }
      json << (faces.empty() ? "]\n}\n" : "\n  ]\n}\n");
      const std::string stem = outputs.next(path);
      writePng(stem + ".png", annotated);
      writeText(stem + ".json", json.str());
      std::cout << progress(i, o.args.size()) << path << " -> " << stem << ".png" << line.str() << std::endl;
      if (faces.empty()) {
        fail(path + ": no face found");
        ++failures;
      }
    } catch (const HostError& e) {
      fail(e.what());
      ++failures;
    }
  }
  svm_zve_exit();
  if (failures) fail(std::to_string(failures) + " of " + std::to_string(o.args.size()) + " pictures failed");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help" ||
      std::string(argv[1]) == "help") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  try {
    if (command == "detect") return cmdDetect(parseOptions(argc, argv, 2, false, false));
    if (command == "enrol" || command == "enroll") return cmdEnrol(parseOptions(argc, argv, 2, false, true));
    if (command == "identify") return cmdIdentify(parseOptions(argc, argv, 2, true, true));
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    fail(e.what());
    std::cerr << kUsage;
    return 2;
  } catch (const HostError& e) {
    fail(e.what());
    return 1;
  } catch (const std::exception& e) {
    fail(std::string("unexpected failure: ") + e.what());
    return 1;
  }
}
