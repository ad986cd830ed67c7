// The gallery bundle: a working folder's enrolled people as one JSON file
// that another board can import. It carries each person's label, name and
// enrolled embeddings, and what makes embeddings comparable between boards:
// the SHA-256 of the embedding network and of the two projection files, and
// the crop mode the faces were embedded with.
//
//   {"format": "zve-face gallery", "version": 1, "generation": N,
//    "networks": {"embedding": HEX, "fc_weight": HEX, "fc_bias": HEX},
//    "crop": "aligned" | "square",
//    "people": [{"label": 0, "name": "Ann", "id": HEX32, "changed": MS,
//                "embeddings": [[128 numbers], ...],
//                "rejections": [[128 numbers], ...]}, ...],
//    "removed": [{"id": HEX32, "label": 3, "name": "Bo", "changed": MS}, ...]}
//
// What a merge needs: each person's id (the first 32 hex digits of the
// SHA-256 of their first embedding as the feature file holds it, so it
// stays through renames and later enrolments and is the same on every
// board), the time of the person's last change (milliseconds since 1970,
// UTC), and the people removed, with the time of their removal. The newer
// of two versions of a person wins, and a removal newer than a person's
// last change removes them. A person's "rejections" are the embeddings of
// "not this person" (host/visitors.h): they travel with the person, and a
// merge keeps those of both versions. "generation", "id", "changed",
// "removed" and "rejections" are optional (bundles made before them still
// import: their people count as changed at the import), and readers ignore
// fields they do not know.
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
  std::string id;         // 32 lower-case hex digits ("" only before personId is known)
  long long changed = 0;  // ms since 1970; 0: not known (a bundle without times)
  // "Not this person": unit-length embeddings, each once, in the order of
  // their text, at most zvehost::kMaxRejections.
  std::vector<std::array<float, 128>> rejections;
};

struct GalleryRemoval {
  std::string id;
  int label = -1;  // as it was, for messages (-1: not known)
  std::string name;
  long long changed = 0;
};

struct Gallery {
  std::string embeddingSum, weightSum, biasSum;  // SHA-256, lower-case hex
  std::string crop;                              // "aligned" or "square"
  std::vector<GalleryPerson> people;             // by label
  std::vector<GalleryRemoval> removed;           // by id
  long long generation = 0;                      // grows with every bundle a board publishes
};

// The id of a person whose first embedding is this.
std::string personId(const std::array<float, 128>& first);

// Bundles nested deeper than this are refused while they are read.
constexpr int kBundleDepthLimit = 8;

// The working folder's networks and crop mode (the calibration's, else
// "aligned") without people. Throws HostError when a network file is missing.
Gallery folderIdentity();

// The working folder's gallery, read under the enrolment lock.
Gallery readGallery();

// The bundle's text.
std::string bundleText(const Gallery& gallery);

// Parses and checks a bundle: its format and version, the checksums and crop,
// 1..kEnrolSamples*1000 embeddings of 128 finite values per person, labels
// 0..999999999 each once, names that enrolment accepts, ids of 32 hex
// digits, at most zvehost::kMaxRejections rejections per person of 128
// finite values and unit length. The text is read as a stream (no document
// is built): more than kBundleLimit bytes or kBundleDepthLimit levels are
// refused before or while it is read, and a person's embeddings and
// rejections are refused past their limits.
// `what` names the bundle in messages. Throws BundleError.
Gallery parseBundle(const std::string& text, const std::string& what);

// The SHA-256 of the people's ids, names, change times, embeddings and
// rejections and of the removals: equal for two boards in step (labels are each board's
// own and are left out).
std::string peopleDigest(const Gallery& gallery);

struct ImportOptions {
  bool replace = false;    // the folder's people become the bundle's (starting over)
  bool newLabels = false;  // a new person whose label is someone else's here: a new label instead of an error
  // The gallery sync: a bundle of a generation older than one this board
  // has seen is refused (an old bundle sent again cannot roll it back).
  bool checkGeneration = false;
};

struct ImportResult {
  int added = 0;                                // people new to the folder
  int updated = 0;                              // people already here who took the bundle's name or embeddings
  int removed = 0;                              // people removed (by the bundle's removals, or with replace)
  int rejections = 0;                           // rejections new to the folder
  int people = 0;                               // people afterwards
  std::vector<std::pair<int, int>> relabelled;  // (label in the bundle, label here)
  std::vector<std::string> renamed;             // "label 3: Ann -> Anne"
  bool changed = false;                         // the folder changed
  bool stale = false;                           // checkGeneration: refused as older; nothing changed
};

// A bundle refused by checkGeneration.
class StaleBundle : public BundleError {
 public:
  using BundleError::BundleError;
};

// Imports a parsed bundle into the working folder as one change under the
// enrolment lock. The networks and crop must be the folder's (BundleError
// names which differ). A plain import merges: a person the folder holds
// (the same id, the same first embedding, or the same label and name) takes
// the bundle's name and embeddings when the bundle's are newer, a removal
// newer than a person's last change here removes them, a person removed
// here after the bundle's version stays removed, and a new person is added
// under their label (a label that is someone else's here is a LabelClash
// unless newLabels). A person's rejections are those of both versions (a
// rejection made here is never lost by a merge; with replace they are the
// bundle's). Then the feature file, the model (trained once), the names
// file and the rejections are replaced as one change of the folder, and the
// folder's ledger (ids, times, removals) is brought up to date. Importing
// the same bundle again changes nothing. Nothing changes when it throws.
ImportResult importGallery(const Gallery& bundle, const ImportOptions& options);

// The gallery sync's generation: the next one to publish (one above the
// highest seen, which it becomes), kept in the folder's ledger.
long long nextGeneration();

// A file's SHA-256 (lower-case hex). Throws HostError when it cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_GALLERY_H
