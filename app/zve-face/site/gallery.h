// The gallery bundle: a working folder's enrolled people as one JSON file
// that another board can import. It carries each person's label, name and
// enrolled embeddings, and what makes embeddings comparable between boards:
// the SHA-256 of the embedding network and of the two projection files, and
// the crop mode the faces were embedded with.
//
//   {"format": "zve-face gallery", "version": 1,
//    "networks": {"embedding": HEX, "fc_weight": HEX, "fc_bias": HEX},
//    "crop": "aligned" | "square",
//    "people": [{"label": 0, "name": "Ann", "embeddings": [[128 numbers], ...]}, ...]}
#ifndef ZVE_FACE_SITE_GALLERY_H
#define ZVE_FACE_SITE_GALLERY_H

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/files.h"

namespace zvesite {

// A bundle refused: the message says why; nothing was changed.
class BundleError : public zvehost::HostError {
 public:
  using zvehost::HostError::HostError;
};

// A label in the bundle belongs to someone else here.
class LabelClash : public BundleError {
 public:
  using BundleError::BundleError;
};

// Bundles larger than this are refused before they are parsed.
constexpr std::size_t kBundleLimit = 64u << 20;

struct GalleryPerson {
  int label = 0;
  std::string name;
  std::vector<std::array<float, 128>> embeddings;
};

struct Gallery {
  std::string embeddingSum, weightSum, biasSum;  // SHA-256, lower-case hex
  std::string crop;                              // "aligned" or "square"
  std::vector<GalleryPerson> people;             // by label
};

// The working folder's networks and crop mode (the calibration's, else
// "aligned") without people. Throws HostError when a network file is missing.
Gallery folderIdentity();

// The working folder's gallery, read under the enrolment lock.
Gallery readGallery();

// The bundle's text.
std::string bundleText(const Gallery& gallery);

// Parses and checks a bundle: its format and version, the checksums and crop,
// 1..kEnrolSamples*1000 embeddings of 128 finite values per person, labels
// 0..999999999 each once, names that enrolment accepts. `what` names the
// bundle in messages. Throws BundleError.
Gallery parseBundle(const std::string& text, const std::string& what);

// The SHA-256 of the people's labels, names and embeddings as the bundle
// holds them: equal for two folders with the same gallery.
std::string peopleDigest(const Gallery& gallery);

struct ImportOptions {
  bool replace = false;    // the folder's people become the bundle's
  bool newLabels = false;  // a label used here by another name: a new label instead of an error
};

struct ImportResult {
  int added = 0;    // people new to the folder
  int updated = 0;  // people already here (same label and name) whose embeddings were replaced
  int removed = 0;  // with replace: people here who were not in the bundle
  int people = 0;   // people afterwards
  std::vector<std::pair<int, int>> relabelled;  // (label in the bundle, label here)
  bool changed = false;
};

// Imports a parsed bundle into the working folder as one change under the
// enrolment lock: the networks and crop must be the folder's (BundleError
// names which differ), a label clash is a LabelClash unless newLabels; then
// the feature file, the model (trained once) and the names file are replaced.
// A person already here under the same label and name gets the bundle's
// embeddings. Nothing changes when it throws.
ImportResult importGallery(const Gallery& bundle, const ImportOptions& options);

// A file's SHA-256 (lower-case hex). Throws HostError when it cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_GALLERY_H
