// zve-face enrol: one person from pictures with one clear face (or the
// largest face of each), 20 embeddings, and the classifier trained again.
#include <array>
#include <iostream>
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
#include "host/people.h"
#include "host/pipeline.h"

using namespace zvehost;

namespace zvecli {

const char* const kEnrolUsage =
    "  zve-face enrol    [--crop MODE] [--zoom Z] [--largest] [--max-people N] LABEL NAME IMAGE|FOLDER...\n"
    "      enrols one person (LABEL 0 to 999999999, display NAME) from pictures with one\n"
    "      clear face (--largest: the largest face of pictures with several); 20\n"
    "      embeddings, augmented when fewer than 20 pictures; a new person is refused\n"
    "      when the folder holds --max-people already (default 100)\n";

namespace {

struct EnrolOptions {
  std::optional<CropMode> crop;
  double zoom = kStillZoom;
  bool largest = false;  // the largest face of a picture with several
  std::vector<std::string> args;
};

std::string boxText(const std::array<int, 4>& b) {
  std::ostringstream where;
  where << "[" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3] << "]";
  return where.str();
}

}  // namespace

int cmdEnrol(int argc, char** argv, int first) {
  EnrolOptions o;
  CLI::App app{"", "zve-face enrol"};
  setUpCommand(app, kEnrolUsage);
  addCrop(app, o.crop);
  addZoom(app, o.zoom);
  app.add_flag("--largest", o.largest, "the largest face of pictures with several faces");
  addPeopleLimit(app);
  app.add_option("LABEL NAME IMAGE", o.args, "the person's label and name, then pictures or folders of them")
      ->type_name("");
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (o.args.size() < 3) throw UsageError("enrol needs LABEL NAME IMAGE|FOLDER...", app.help());
  int label = 0;
  if (!parseLabel(o.args[0], label)) throw UsageError("LABEL must be a whole number >= 0, not '" + o.args[0] + "'");
  if (label > kMaxLabel) {
    throw UsageError("LABEL of a new person is 0 to " + std::to_string(kMaxLabel) + ", not '" + o.args[0] + "'");
  }
  const std::string name = o.args[1];
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw UsageError("NAME: " + problem);
  const std::vector<std::string> pictures = picturesOf({o.args.begin() + 2, o.args.end()});

  // ./ruvo/omz_data/ is made by the enrolment itself (enrolPerson), so a
  // failure before it (no networks, no face) leaves no folder behind.
  refuseLabelOfAnotherName(label, name);
  EnrolmentOptions options;
  options.crop = cropOrSaved(o.crop);
  options.zoom = o.zoom;
  options.largestOfSeveral = o.largest;

  // Every picture is looked at first (one decoded at a time): nothing is
  // written unless each has a face. Pictures with several faces (without
  // --largest) or whose face is too poor are skipped and named; at most 20
  // are used, spread evenly.
  Detector detector;
  Embedder embedder;
  DecodedPictures source(pictures.size(), [&](size_t i) { return loadPicture(pictures[i]); });
  int skipped = 0;
  const EnrolmentSamples made = enrolmentSamples(detector, embedder, source, options, [&](const EnrolmentPicture& p) {
    const std::string& path = pictures[p.index];
    const std::string head = progress(p.index, pictures.size()) + path + ": ";
    switch (p.outcome) {
      case EnrolmentPicture::Outcome::kNoFace: throw HostError(path + ": no face found; nothing enrolled");
      case EnrolmentPicture::Outcome::kUnreadable:  // loadPicture throws first
        throw HostError(path + ": cannot be read; nothing enrolled");
      case EnrolmentPicture::Outcome::kSeveralFaces:
        std::cout << head << p.faces
                  << " faces, skipped (enrolment takes pictures of one face; --largest takes the largest)" << std::endl;
        ++skipped;
        break;
      case EnrolmentPicture::Outcome::kPoorFace:
        std::cout << head << "face at " << boxText(p.box) << " " << p.quality << ", skipped" << std::endl;
        ++skipped;
        break;
      case EnrolmentPicture::Outcome::kUsed:
        std::cout << head << (p.faces == 1 ? "face" : "largest face") << " at " << boxText(p.box) << std::endl;
        break;
    }
    return true;
  });
  if (made.samples.empty()) throw HostError("no picture with one clear face; nothing enrolled");

  std::cout << "training the classifier on every enrolled face..." << std::endl;
  const EnrolmentResult result = enrolPerson(label, name, made.samples);
  std::cout << "enrolled label " << result.label << " (" << result.name << "): " << kEnrolSamples << " embeddings ("
            << cropName(options.crop) << " crops) from " << made.used << " picture" << (made.used == 1 ? "" : "s");
  if (made.augmented) std::cout << " (" << made.augmented << " of them mirrored / shifted / scaled copies)";
  if (skipped) std::cout << "; " << skipped << " picture" << (skipped == 1 ? "" : "s") << " skipped";
  std::cout << (result.addedToExisting ? ", added to the samples already enrolled" : "") << "\n"
            << "model " << kSvmModel << " now covers " << result.people << " "
            << (result.people == 1 ? "person" : "people") << "; names in " << kNamesFile << std::endl;
  return 0;
}

const CommandEntry kEnrolEntry({"enrol|enroll", "", "[--crop MODE] [--zoom Z] [--largest] LABEL NAME IMAGE|FOLDER...",
                                "enrols one person from pictures with one clear face (20 embeddings)", cmdEnrol, 20});

}  // namespace zvecli
