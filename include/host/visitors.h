// Who came by: sightings of faces kept beside the people, unknown ones
// grouped by person (visitors), and "not this person" rejections.
//
// The store lives in ./ruvo/omz_data/visitors/, never in the feature file:
//   sightings.log   one record a line, each ending in its own checksum: a
//                   sighting, or an action on sightings and groups (join,
//                   merge, ignore, name, forget, reject);
//   s<ID>.jpg       a sighting's best face crop;
//   rejections.txt  the rejections, by person;
//   .lock           held (flock) while the store is read or changed.
// Every change is one line appended and synced (a crop is written beside,
// synced and renamed into place before the line that names it), so a kill at
// any point leaves the store before or after the change: opening the store
// cuts off an unfinished last line, skips a line whose checksum fails and
// removes crops no record names. Expiry and the bounds rewrite the log whole
// (written beside and renamed) and then delete the dropped crops.
#ifndef ZVE_FACE_HOST_VISITORS_H
#define ZVE_FACE_HOST_VISITORS_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/embedder.h"
#include "host/files.h"

namespace zvehost {

extern const char* const kVisitorsDir;     // "./ruvo/omz_data/visitors"
extern const char* const kRejectionsFile;  // "./ruvo/omz_data/visitors/rejections.txt"

// Embeddings kept per sighting at most.
constexpr int kSightingEmbeddings = 5;

struct Sighting {
  long long id = 0;
  std::string camera;
  long long first = 0, last = 0;  // seconds since the epoch
  bool known = false;             // named as label
  int label = -1;                 // known: who; unknown: the nearest enrolled person (-1: nobody enrolled)
  std::string name;               // the name at the time
  double similarity = 0.0;        // to label
  long long group = 0;            // unknown sightings: their visitor group
  std::string crop;               // file name in kVisitorsDir, "" when none was kept
  long long cropBytes = 0;
  std::vector<Embedding> embeddings;  // unit length, 1 to kSightingEmbeddings
  bool rejected = false;              // "not this person" was said of it
};

// Unknown sightings of one person.
struct VisitorGroup {
  long long id = 0;
  std::vector<long long> sightings;  // oldest first
  long long first = 0, last = 0;
  std::set<std::string> cameras;
  bool ignored = false;
  int namedLabel = -1;  // named (or added to) this enrolled label
};

struct VisitorBounds {
  long long maxSightings = 5000;            // the oldest go first beyond it
  long long maxBytes = 64LL * 1024 * 1024;  // crops and log together
  int keepDays = 7;                         // 0: nothing is kept
  // False: opening the store drops nothing (a reader that was not told the
  // retention the recorder uses).
  bool expireOnOpen = true;
};

// What adding a sighting did.
struct SightingAdded {
  long long id = 0;               // 0: not kept (keepDays 0)
  long long group = 0;            // unknown: its group
  bool newGroup = false;          // the group started with it
  bool ignored = false;           // its group is ignored: not to be reported
  int groupSightings = 0;         // the group's sightings now
  std::vector<long long> merged;  // groups merged into `group` by it
};

// A sighting, its crop as JPEG bytes ("" for none) and when it was seen.
struct NewSighting {
  std::string camera;
  long long first = 0, last = 0;
  bool known = false;
  int label = -1;
  std::string name;
  double similarity = 0.0;
  std::vector<Embedding> embeddings;  // any length; unit length not needed
  std::string jpeg;
};

// A request about something not in the store (a wrong id, one expired or
// forgotten meanwhile, a group named already).
class VisitorError : public HostError {
 public:
  using HostError::HostError;
};
// A request that clashes with what is there: a group named already, a name
// enrolled already, a sighting rejected already.
class VisitorConflict : public VisitorError {
 public:
  using VisitorError::VisitorError;
};

// The best cosine similarity of probe to any of the embeddings (all unit
// length): the similarity the open-set decision uses.
double bestSimilarity(const Embedding& probe, const std::vector<Embedding>& embeddings);

// Unit length; all zeros stays all zeros.
Embedding unitLength(const Embedding& e);
// The normalised mean: one embedding for a track.
Embedding meanEmbedding(const std::vector<Embedding>& embeddings);

// Groups unknown sightings: a new one joins the group of the kept sighting it
// resembles most when that similarity (its mean embedding to the kept
// embeddings) reaches the threshold, and every other group it reaches too is
// merged into that one. Embeddings sit in one flat array for the scan.
class VisitorGrouping {
 public:
  explicit VisitorGrouping(double threshold) : threshold_(threshold) {}
  struct Match {
    long long group = 0;  // 0: none reached the threshold
    double similarity = -1.0;
    std::vector<long long> others;  // further groups reached
  };
  Match match(const Embedding& probe) const;
  void add(long long sighting, long long group, const std::vector<Embedding>& embeddings);
  void remove(long long sighting);
  void regroup(long long from, long long to);  // every sighting of from now in to
  void clear();
  size_t sightings() const { return owners_.size(); }
  double threshold() const { return threshold_; }

 private:
  double threshold_;
  std::vector<float> flat_;                 // 128 floats per kept embedding
  std::vector<long long> owners_;           // sighting of each kept embedding
  std::map<long long, long long> groupOf_;  // sighting -> group
};

class VisitorStore {
 public:
  // Opens (and recovers) the store of the working folder; threshold: the
  // similarity an unknown face needs to join a group (the decision's).
  explicit VisitorStore(VisitorBounds bounds = {}, double threshold = 0.55, long long now = 0);

  // Keeps a sighting (unknown ones grouped); applies the bounds with now.
  // Throws HostError when it cannot be written (nothing was kept then).
  SightingAdded add(const NewSighting& sighting, long long now);
  // add without waiting: nullopt, and nothing kept, when another process or
  // descriptor holds the store's lock.
  std::optional<SightingAdded> tryAdd(const NewSighting& sighting, long long now);

  std::vector<Sighting> sightings(size_t limit = static_cast<size_t>(-1));  // newest first, at most limit
  std::vector<VisitorGroup> groups();  // last seen first; named and forgotten ones left out
  std::optional<Sighting> sighting(long long id);
  std::optional<VisitorGroup> group(long long id);

  // The group's embeddings for an enrolment (oldest sighting first) and its
  // crops' paths. Throws VisitorError for a group not kept.
  std::vector<Embedding> groupEmbeddings(long long id, std::vector<std::string>* crops = nullptr);

  // What naming a group enrols: prepared (checked, the label chosen, the
  // samples made) while the store is locked.
  struct Enrolment {
    int label = 0;
    std::string name;
    std::vector<Embedding> samples;
    int before = 0;  // the label's embeddings before the enrolment
  };
  using Prepare =
      std::function<Enrolment(const std::vector<Embedding>& embeddings, const std::vector<std::string>& crops)>;
  // Enrols the group as prepare says, as one action: a record that the
  // naming is under way, the enrolment (enrolPerson), and a record that the
  // group is named. A kill in between is settled when the store is next
  // opened: by the label's embeddings, the group is named or left as it was.
  // Throws VisitorError for a group not kept or named already.
  int name(long long group, const Prepare& prepare);

  void ignore(long long group);
  void forgetGroup(long long group);
  void forgetSighting(long long id);
  void forgetAll();
  // "Not this person": the sighting's embeddings become a rejection of its
  // label. Throws VisitorError for a sighting not kept, not named, or
  // rejected already.
  void reject(long long id);

  // Drops what the bounds and the retention no longer allow.
  void expire(long long now);

  const VisitorBounds& bounds() const { return bounds_; }
  // Notes of the last recovery (an unfinished line cut off, a bad line
  // skipped, leftover crops removed).
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  class Locked;
  void load();
  void apply(const std::string& line);
  void append(const std::string& line);
  void compact(const std::set<long long>& drop);
  void expireLocked(long long now);
  SightingAdded addLocked(const NewSighting& sighting, long long now);
  void removeFromGroups(long long id);
  // The steps of apply: a sighting record, a merge, a forgotten group.
  void applySighting(const Sighting& s);
  void mergeGroup(long long from, long long to);
  void dropGroup(long long group);
  void settlePending();

  VisitorBounds bounds_;
  VisitorGrouping grouping_;
  std::map<long long, Sighting> sightings_;
  std::map<long long, VisitorGroup> groups_;
  std::map<long long, std::pair<int, int>> pending_;  // group -> (label, embeddings before) of a naming under way
  long long nextId_ = 1, nextGroup_ = 1;
  long long logIno_ = -1, logBytes_ = 0;
  long long lastExpiry_ = 0;
  std::vector<std::string> notes_;
};

// Makes up the enrolment's kEnrolSamples from the group's embeddings (given)
// and its crops' paths when they are fewer: embeddings of mirrored, shifted
// and scaled copies of the crops' faces. May throw HostError.
using VisitorAugment =
    std::function<std::vector<Embedding>(const std::vector<Embedding>&, const std::vector<std::string>&)>;

// The kEnrolSamples of a group's embeddings: spread evenly over them, or
// made up by augment when fewer. Throws HostError when they stay fewer.
std::vector<Embedding> visitorSamples(const std::vector<Embedding>& embeddings, const std::vector<std::string>& crops,
                                      const VisitorAugment& augment);

// Names a visitor group: enrols a new person `name` (under label, or a new
// one) from its sightings. Throws VisitorError for a group not kept or named
// already, HostError for a name enrolled already (add the group to that
// person instead), LabelConflict for a label of someone else. Returns the
// label enrolled.
int nameVisitor(VisitorStore& store, long long group, const std::string& name, std::optional<int> label,
                const VisitorAugment& augment = nullptr);
// Adds a visitor group's sightings to an enrolled person. Throws NotEnrolled
// for a label nobody has.
int addVisitor(VisitorStore& store, long long group, int label, const VisitorAugment& augment = nullptr);

// The rejections of the working folder: label -> embeddings, kept only while
// the label is the same person (its first enrolled embedding unchanged: a
// label removed and enrolled again for someone else drops them).
using Rejections = std::map<int, std::vector<Embedding>>;
// signatures: label -> personSignature of its first enrolled embedding.
Rejections readRejections(const std::map<int, uint32_t>& signatures);
uint32_t personSignature(const float* firstEnrolled);
// Adds rejections of an enrolled label (made of sighting, 0 for none) to the
// working folder's, dropping those of people no longer enrolled; the file is
// replaced whole, under the enrolment lock (a gallery import rewrites it
// too). Throws VisitorError for a label nobody has, VisitorConflict past
// kMaxRejections for the person, HostError when the file cannot be written.
void addRejection(int label, const std::vector<Embedding>& embeddings, long long sighting = 0);
// The signatures of the working folder's feature file.
std::map<int, uint32_t> enrolledSignatures();

// The most rejections one person keeps (200 sightings of five embeddings).
constexpr int kMaxRejections = 1000;

// One line of the rejections file: a rejection of the person enrolled under
// label whose first enrolled embedding has signature (personSignature),
// made of sighting (0: no sighting of this board, as for one that came with
// a gallery bundle).
struct RejectionLine {
  int label = -1;
  uint32_t signature = 0;
  long long sighting = 0;
  Embedding embedding{};
};
// The file's lines as they stand, those of people no longer enrolled too
// (an unreadable line is passed over). Read it under the enrolment lock for
// a view that no change is making meanwhile.
std::vector<RejectionLine> readRejectionLines();
// The file's text for these lines, the embeddings as given. A writer holds
// the enrolment lock and replaces kRejectionsFile whole with it.
std::string rejectionsText(const std::vector<RejectionLine>& lines);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_VISITORS_H
