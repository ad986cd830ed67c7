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

#include "host/detector.h"
#include "lightened_zve.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/people.h"
#include "host/recognition.h"

using namespace zvehost;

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

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "picture" : name;
}

void makeDirs(const std::string& dir) {
  std::string partial;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      throw HostError("cannot create the output folder " + dir + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw HostError("the output path " + dir + " is not a folder");
  }
}

// Output names: DIR/<base>.png, with -2, -3 ... when two pictures share a base.
class OutputNames {
 public:
  explicit OutputNames(std::string dir) : dir_(std::move(dir)) {}
  std::string next(const std::string& picturePath) {
    const std::string base = baseName(picturePath);
    std::string name = base;
    for (int n = 2; used_.count(name); ++n) name = base + "-" + std::to_string(n);
    used_.insert(name);
    return dir_ + "/" + name;
  }

 private:
  std::string dir_;
  std::set<std::string> used_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw HostError(path + ": cannot write");
}

void writePng(const std::string& path, const cv::Mat& image) {
  bool ok = false;
  try {
    ok = cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    throw HostError(path + ": cannot write the picture (" + e.what() + ")");
  }
  if (!ok) throw HostError(path + ": cannot write the picture");
}

// Draws a box and a caption above it (inside the picture when the box
// touches the top), sized for the picture.
void drawFace(cv::Mat& image, const std::array<int, 4>& b, const std::string& caption, const cv::Scalar& colour) {
  const int thick = std::max(2, static_cast<int>(std::lround(std::max(image.cols, image.rows) / 400.0)));
  cv::rectangle(image, cv::Point(b[0], b[1]), cv::Point(b[2], b[3]), colour, thick, cv::LINE_AA);
  if (caption.empty()) return;
  const double fontScale = std::max(0.5, std::max(image.cols, image.rows) / 1400.0);
  const int fontThick = std::max(1, thick / 2);
  int baseline = 0;
  const cv::Size text = cv::getTextSize(caption, cv::FONT_HERSHEY_SIMPLEX, fontScale, fontThick, &baseline);
  int x = std::clamp(b[0], 0, std::max(0, image.cols - text.width - 4));
  int y = b[1] - thick - 4;
  if (y - text.height - baseline < 0) y = std::min(image.rows - baseline - 2, b[1] + text.height + thick + 4);
  cv::rectangle(image, cv::Point(x, y - text.height - 4), cv::Point(x + text.width + 4, y + baseline),
                colour, cv::FILLED);
  cv::putText(image, caption, cv::Point(x + 2, y - 2), cv::FONT_HERSHEY_SIMPLEX, fontScale,
              cv::Scalar(0, 0, 0), fontThick, cv::LINE_AA);
}

// The five facial points: eyes blue / red, nose yellow, mouth corners
// magenta / cyan (picture left first).
void drawLandmarks(cv::Mat& image, const Landmarks& points) {
  static const cv::Scalar colours[kLandmarks] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
  const int radius = std::max(2, static_cast<int>(std::lround(std::max(image.cols, image.rows) / 250.0)));
  for (int k = 0; k < kLandmarks; ++k) {
    if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) continue;
    if (std::fabs(points[k].x) > 1e6 || std::fabs(points[k].y) > 1e6) continue;
    cv::circle(image, cv::Point(static_cast<int>(std::lround(points[k].x)), static_cast<int>(std::lround(points[k].y))),
               radius, colours[k], cv::FILLED, cv::LINE_AA);
  }
}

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

void fail(const std::string& message) { std::cerr << "zve-face: error: " << message << "\n"; }

std::string progress(size_t i, size_t n) { return "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] "; }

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

// Parses a whole non-negative decimal integer.
bool parseLabel(const std::string& s, int& label) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  label = std::atoi(s.c_str());
  return true;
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
