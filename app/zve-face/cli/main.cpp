// zve-face: a command-line host of libzve_face.so. It drives the library
// only through its exported entries, as a camera application would, on
// picture files instead of camera frames:
//
//   zve-face detect   [--out DIR] IMAGE...
//   zve-face enrol    [--crop MODE] [--largest] LABEL NAME IMAGE...
//   zve-face identify [--out DIR] [--crop MODE] [--threshold P] [--similarity S] [--margin M] IMAGE...
//   zve-face evaluate [options] SET
//   zve-face watch    [options] SOURCE       (video file, camera or stream)
//   zve-face enrol --video CLIP LABEL NAME
//   zve-face serve    [--bind ADDRESS] [--port N] [--token T] [--camera SOURCE] ...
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

#include "cli/common.h"
#include "evaluate/evaluate.h"
#include "host/detector.h"
#include "lightened_zve.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/people.h"
#include "host/quality.h"
#include "host/recognition.h"
#ifdef ZVE_FACE_HOST_VIDEO
#include "site/site_options.h"
#include "video/video_commands.h"
#endif
#ifdef ZVE_FACE_WITH_SERVE
#include "serve/serve.h"
#endif
#ifdef ZVE_FACE_WITH_SITE
#include "cli/people.h"
#endif

using namespace zvehost;
using namespace zvecli;

namespace {

const char* const kUsage =
    "usage:\n"
    "  zve-face detect   [--out DIR] [--zoom Z] IMAGE...\n"
    "      finds faces; writes DIR/<picture>.png (boxes, landmarks drawn) and .json;\n"
    "      a second pass looks at each picture Z times larger (default 1.4, 0: none)\n"
    "  zve-face enrol    [--crop MODE] [--zoom Z] [--largest] LABEL NAME IMAGE...\n"
    "      enrols one person (integer LABEL >= 0, display NAME) from pictures with one\n"
    "      clear face (--largest: the largest face of pictures with several); 20\n"
    "      embeddings, augmented when fewer than 20 pictures\n"
    "  zve-face identify [--out DIR] [--crop MODE] [--zoom Z] [--threshold P]\n"
    "                    [--similarity S] [--margin M] IMAGE...\n"
    "      names a face when the classifier's probability is >= P, the similarity to the\n"
    "      person's enrolled faces >= S and >= M above anyone else's (defaults 0, 0.55,\n"
    "      0.05, or the working folder's ./ruvo/omz_data/thresholds.txt); otherwise the\n"
    "      face is \"unknown\"; faces too small or blurred to judge are reported as such\n"
    "  zve-face serve    [--bind ADDRESS] [--port N] [--token T] [--camera SOURCE] [--queue N]\n"
    "                    [--max-upload-mb N] [--max-pixels N] [--threshold P] [--align|--square]\n"
    "      web page and JSON API on http://127.0.0.1:8080/ (see docs/serve.md)\n"
    "%EVAL%"
    "--crop aligned (the default) embeds faces warped onto a five-point template by\n"
    "their landmarks, --crop square (or --square) square crops around the box; --align\n"
    "is --crop aligned. Enrol and identify with the same crop.\n"
    "DIR defaults to ./out. Run in a folder holding ./ruvo/; detection networks are\n"
    "read from /home/ubuntu/models/.\n";

#ifdef ZVE_FACE_HOST_VIDEO
const char* const kMoreUsage = zvecli::kVideoUsage;
#else
const char* const kMoreUsage = "";
#endif

std::string usage() {
  std::string u = kUsage;
  const size_t at = u.find("%EVAL%");
  u.replace(at, 6, kEvaluateUsage);
#ifdef ZVE_FACE_WITH_SITE
  u += zvecli::kPeopleUsage;
#endif
  u += kMoreUsage;
#ifdef ZVE_FACE_HOST_VIDEO
  u += std::string("  options of watch and serve --camera for a site of cameras:\n") + zvesite::kSiteUsage;
#endif
  return u;
}

// The second detection pass's zoom (Detector::detectStill): on the group
// photographs it finds the face between the pyramid's scales that the
// first pass misses, with no more false boxes (docs/recognition.md).
constexpr double kStillZoom = 1.4;

struct Options {
  std::string out = "out";
  bool cropGiven = false;  // --crop, --align or --square
  CropMode crop = CropMode::kAligned;
  bool largest = false;    // enrol: the largest face of a picture with several
  double zoom = kStillZoom;  // second detection pass over still pictures; 0: none
  double probability = -1.0, similarity = -2.0, margin = -1.0;  // identify; unset below range
  std::vector<std::string> args;
};

double parseNumber(const std::string& option, const std::string& v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  if (errno != 0 || end == v.c_str() || *end != '\0' || !(x >= lo && x <= hi)) {
    std::ostringstream m;
    m << option << " takes a number from " << lo << " to " << hi << ", not '" << v << "'";
    throw UsageError(m.str());
  }
  return x;
}

enum class Command { kDetect, kEnrol, kIdentify };

Options parseOptions(int argc, char** argv, int first, Command command) {
  Options o;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    const bool decision = a == "--threshold" || a == "--similarity" || a == "--margin";
    const bool crop = a == "--crop" || a == "--align" || a == "--square";
    if (decision && command != Command::kIdentify) throw UsageError(a + " is an option of identify");
    if (crop && command == Command::kDetect) throw UsageError(a + " is an option of enrol and identify");
    if (a == "--out") {
      o.out = value();
      if (o.out.empty()) throw UsageError("--out needs a folder");
    } else if (a == "--threshold") {
      o.probability = parseNumber(a, value(), 0.0, 1.0);
    } else if (a == "--similarity") {
      o.similarity = parseNumber(a, value(), -1.0, 1.0);
    } else if (a == "--margin") {
      o.margin = parseNumber(a, value(), 0.0, 2.0);
    } else if (crop) {
      const std::string mode = a == "--crop" ? value() : (a == "--align" ? "aligned" : "square");
      if (mode != "aligned" && mode != "square") throw UsageError("--crop takes aligned or square, not '" + mode + "'");
      o.cropGiven = true;
      o.crop = mode == "aligned" ? CropMode::kAligned : CropMode::kSquare;
    } else if (a == "--zoom") {
      o.zoom = parseNumber(a, value(), 0.0, 4.0);
    } else if (a == "--largest") {
      if (command != Command::kEnrol) throw UsageError("--largest is an option of enrol");
      o.largest = true;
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

const char* cropName(CropMode m) { return m == CropMode::kAligned ? "aligned" : "square"; }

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
      const std::vector<Face> faces = detector.detectStill(picture, o.zoom);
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
    } catch (const HostError& e) {
      fail(e.what());
      ++failures;
    }
  }
  if (failures) fail(std::to_string(failures) + " of " + std::to_string(o.args.size()) + " pictures failed");
  return failures ? 1 : 0;
}

// The crop for enrol and identify: the option, else the one the working
// folder's thresholds were measured with, else aligned.
CropMode cropFor(const Options& o) {
  if (o.cropGiven) return o.crop;
  CropMode saved = CropMode::kAligned;
  workingThresholds(&saved);
  return saved;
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
  const CropMode crop = cropFor(o);

  // Every picture is looked at first: nothing is written unless each has a
  // face. Pictures with several faces (without --largest) or whose face is
  // too poor are skipped and named; at most 20 are used, spread evenly.
  Detector detector;
  Embedder embedder;
  const QualityLimits limits = defaultQualityLimits();
  std::vector<EnrolmentFace> usable;
  std::vector<std::string> usablePaths;
  int skipped = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::string& path = pictures[i];
    cv::Mat picture = loadPicture(path);
    const std::vector<Face> faces = detector.detectStill(picture, o.zoom);
    if (faces.empty()) throw HostError(path + ": no face found; nothing enrolled");
    const Face* largest = &faces[0];
    for (const Face& f : faces) {
      if (f.box.area() > largest->box.area()) largest = &f;
    }
    const auto b = clippedBox(largest->box, picture);
    std::ostringstream where;
    where << "[" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3] << "]";
    if (faces.size() > 1 && !o.largest) {
      std::cout << progress(i, pictures.size()) << path << ": " << faces.size()
                << " faces, skipped (enrolment takes pictures of one face; --largest takes the largest)" << std::endl;
      ++skipped;
      continue;
    }
    const std::string problem = qualityProblem(measureFace(picture, *largest), limits);
    if (!problem.empty()) {
      std::cout << progress(i, pictures.size()) << path << ": face at " << where.str() << " " << problem
                << ", skipped" << std::endl;
      ++skipped;
      continue;
    }
    std::cout << progress(i, pictures.size()) << path << ": " << (faces.size() == 1 ? "face" : "largest face")
              << " at " << where.str() << std::endl;
    usable.push_back({picture, *largest});
    usablePaths.push_back(path);
  }
  if (usable.empty()) throw HostError("no picture with one clear face; nothing enrolled");
  std::vector<EnrolmentFace> chosenFaces;
  if (usable.size() <= static_cast<size_t>(kEnrolSamples)) {
    chosenFaces = usable;
  } else {
    for (size_t i = 0; i < static_cast<size_t>(kEnrolSamples); ++i) {
      chosenFaces.push_back(usable[i * usable.size() / kEnrolSamples]);
    }
  }

  int augmented = 0;
  const auto samples = enrolmentEmbeddings(embedder, chosenFaces, crop, augmented);
  std::cout << "training the classifier on every enrolled face..." << std::endl;
  const EnrolmentResult result = enrolPerson(label, name, samples);
  std::cout << "enrolled label " << label << " (" << name << "): " << kEnrolSamples << " embeddings ("
            << cropName(crop) << " crops) from " << chosenFaces.size() << " picture"
            << (chosenFaces.size() == 1 ? "" : "s");
  if (augmented) std::cout << " (" << augmented << " of them mirrored / shifted / scaled copies)";
  if (skipped) std::cout << "; " << skipped << " picture" << (skipped == 1 ? "" : "s") << " skipped";
  std::cout << (result.addedToExisting ? ", added to the samples already enrolled" : "") << "\n"
            << "model " << kSvmModel << " now covers " << result.people << " "
            << (result.people == 1 ? "person" : "people") << "; names in " << kNamesFile << std::endl;
  return 0;
}

int cmdIdentify(const Options& o) {
  if (o.args.empty()) throw UsageError("identify needs at least one IMAGE");
  {
    std::ifstream model(kSvmModel);
    if (!model) throw HostError(std::string(kSvmModel) + " not found: enrol people first (zve-face enrol)");
  }
  makeDirs(o.out);
  CropMode savedCrop = CropMode::kAligned;
  DecisionThresholds thresholds = workingThresholds(&savedCrop);
  const bool saved = static_cast<bool>(std::ifstream(kThresholdsFile));
  const CropMode crop = o.cropGiven ? o.crop : savedCrop;
  if (o.probability >= 0) thresholds.probability = o.probability;
  if (o.similarity >= -1) thresholds.similarity = o.similarity;
  if (o.margin >= 0) thresholds.margin = o.margin;
  Detector detector;
  Embedder embedder;
  Recogniser recogniser(thresholds);
  if (!recogniser.ready()) throw HostError(std::string(kSvmModel) + " holds no enrolled person");
  std::cout << std::fixed << std::setprecision(2) << "named when probability >= " << thresholds.probability
            << ", similarity >= " << thresholds.similarity << " and >= " << thresholds.margin
            << " above anyone else (" << cropName(crop) << " crops" << (saved ? std::string(", from ") + kThresholdsFile : "")
            << ")" << std::endl;
  std::cout.unsetf(std::ios::floatfield);
  const QualityLimits limits = defaultQualityLimits();

  OutputNames outputs(o.out);
  int failures = 0;
  for (size_t i = 0; i < o.args.size(); ++i) {
    const std::string& path = o.args[i];
    try {
      const cv::Mat picture = loadPicture(path);
      const std::vector<Face> faces = detector.detectStill(picture, o.zoom);
      cv::Mat annotated = picture.clone();
      std::ostringstream json, line;
      json << std::fixed << std::setprecision(4);
      line << std::fixed << std::setprecision(2);
      json << "{\n  \"image\": " << jsonString(path) << ",\n  \"width\": " << picture.cols
           << ",\n  \"height\": " << picture.rows << ",\n  \"threshold\": " << thresholds.probability
           << ",\n  \"similarity_threshold\": " << thresholds.similarity << ",\n  \"margin\": " << thresholds.margin
           << ",\n  \"crop\": \"" << cropName(crop) << "\",\n  \"faces\": [";
      for (size_t k = 0; k < faces.size(); ++k) {
        const Identity id = identifyFace(recogniser, embedder, picture, faces[k], crop, limits);
        const std::string& problem = id.quality;
        const bool known = id.known;
        const auto b = clippedBox(faces[k].box, picture);
        std::ostringstream caption;
        caption << std::fixed << std::setprecision(2);
        if (!problem.empty()) {
          caption << problem;
        } else {
          caption << (known ? id.name : std::string("unknown")) << " " << id.similarity;
        }
        drawFace(annotated, b, caption.str(),
                 known ? cv::Scalar(0, 220, 0) : (problem.empty() ? cv::Scalar(0, 140, 255) : cv::Scalar(160, 160, 160)));
        json << (k ? "," : "") << "\n    {\"box\": [" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3]
             << "], \"label\": " << id.label << ", \"name\": " << jsonString(id.name)
             << ", \"probability\": " << id.probability << ", \"similarity\": " << id.similarity
             << ", \"rival_label\": " << id.rivalLabel << ", \"rival_similarity\": " << id.rival
             << ", \"known\": " << (known ? "true" : "false");
        if (!problem.empty()) json << ", \"quality\": " << jsonString(problem);
        json << "}";
        line << (k ? ", " : ": ");
        if (!problem.empty()) {
          line << "face " << problem;
        } else if (known) {
          line << id.name << " " << id.similarity;
        } else {
          line << "unknown (nearest " << id.name << " " << id.similarity << ")";
        }
      }
      json << (faces.empty() ? "]\n}\n" : "\n  ]\n}\n");
      const std::string stem = outputs.next(path);
      writePng(stem + ".png", annotated);
      writeText(stem + ".json", json.str());
      std::cout << progress(i, o.args.size()) << path << " -> " << stem << ".png"
                << (faces.empty() ? std::string(": 0 faces") : line.str()) << std::endl;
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
    std::cout << usage();
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  try {
    // enrol --video before enrol: its options are its own.
#ifdef ZVE_FACE_HOST_VIDEO
    if (command == "watch") return cmdWatch(argc, argv, 2);
    if ((command == "enrol" || command == "enroll") && std::find(argv + 2, argv + argc, std::string("--video")) != argv + argc) {
      return cmdEnrolVideo(argc, argv, 2);
    }
#endif
    if (command == "detect") return cmdDetect(parseOptions(argc, argv, 2, Command::kDetect));
    if (command == "enrol" || command == "enroll") return cmdEnrol(parseOptions(argc, argv, 2, Command::kEnrol));
    if (command == "identify") return cmdIdentify(parseOptions(argc, argv, 2, Command::kIdentify));
    if (command == "evaluate") return cmdEvaluate(argc, argv, 2);
#ifdef ZVE_FACE_WITH_SITE
    if (command == "people") return cmdPeople(argc, argv, 2);
#endif
#ifdef ZVE_FACE_WITH_SERVE
    if (command == "serve") return zveserve::cmdServe(argc - 2, argv + 2);
#endif
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    fail(e.what());
    std::cerr << usage();
    return 2;
  } catch (const HostError& e) {
    fail(e.what());
    return 1;
  } catch (const std::exception& e) {
    fail(std::string("unexpected failure: ") + e.what());
    return 1;
  }
}
