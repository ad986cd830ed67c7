// zve-face enrol: one person from pictures with one clear face (or the
// largest face of each), 20 embeddings, and the classifier trained again.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/options.h"
#include "cli/pictures.h"
#include "host/detector.h"
#include "host/embedder.h"
#include "host/files.h"
#include "host/people.h"
#include "host/quality.h"
#include "host/recognition.h"

using namespace zvehost;

namespace zvecli {

const char* const kEnrolUsage =
    "  zve-face enrol    [--crop MODE] [--zoom Z] [--largest] LABEL NAME IMAGE|FOLDER...\n"
    "      enrols one person (integer LABEL >= 0, display NAME) from pictures with one\n"
    "      clear face (--largest: the largest face of pictures with several); 20\n"
    "      embeddings, augmented when fewer than 20 pictures\n";

namespace {

struct EnrolOptions {
  std::optional<CropMode> crop;
  double zoom = kStillZoom;
  bool largest = false;  // the largest face of a picture with several
  std::vector<std::string> args;
};

// Every picture is looked at first: nothing is written unless each has a
// face. Pictures with several faces (without --largest) or whose face is too
// poor are skipped and named.
std::vector<EnrolmentFace> usableFaces(Detector& detector, const EnrolOptions& o,
                                       const std::vector<std::string>& pictures, int& skipped) {
  const QualityLimits limits = defaultQualityLimits();
  std::vector<EnrolmentFace> usable;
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
  }
  return usable;
}

}  // namespace

int cmdEnrol(int argc, char** argv, int first) {
  EnrolOptions o;
  CLI::App app{"", "zve-face enrol"};
  setUpCommand(app, kEnrolUsage);
  addCrop(app, o.crop);
  addZoom(app, o.zoom);
  app.add_flag("--largest", o.largest, "the largest face of pictures with several faces");
  app.add_option("LABEL NAME IMAGE", o.args, "the person's label and name, then pictures or folders of them")
      ->type_name("");
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (o.args.size() < 3) throw UsageError("enrol needs LABEL NAME IMAGE|FOLDER...", app.help());
  int label = 0;
  if (!parseLabel(o.args[0], label)) throw UsageError("LABEL must be a whole number >= 0, not '" + o.args[0] + "'");
  const std::string name = o.args[1];
  if (!nameProblem(name).empty()) throw UsageError("NAME must be one line of text not starting with a space");
  const std::vector<std::string> pictures = picturesOf({o.args.begin() + 2, o.args.end()});

  ensureDataDir();
  for (const auto& [l, n] : readNames()) {
    if (l == label && n != name) {
      throw HostError("label " + std::to_string(label) + " is already enrolled as '" + n +
                      "'; choose another label (or the same name to add pictures of that person)");
    }
  }
  const CropMode crop = cropOrSaved(o.crop);

  Detector detector;
  Embedder embedder;
  int skipped = 0;
  const std::vector<EnrolmentFace> usable = usableFaces(detector, o, pictures, skipped);
  if (usable.empty()) throw HostError("no picture with one clear face; nothing enrolled");
  // At most 20 are used, spread evenly.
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

}  // namespace zvecli
