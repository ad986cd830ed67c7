#include "site/gallery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "host/folder.h"
#include "host/people.h"
#include "host/recognition.h"
#include "host/visitors.h"
#include "lightened_zve.h"

namespace zvesite {

using json = nlohmann::json;
using zvehost::HostError;
using Values = std::array<float, 128>;

namespace {

constexpr const char* kFormat = "zve-face gallery";
constexpr int kVersion = 1;
// More embeddings than this for one person is not an enrolment.
constexpr std::size_t kMaxEmbeddings = zvehost::kEnrolSamples * 1000;
constexpr std::size_t kMaxRejections = zvehost::kMaxRejections;
// The folder's ledger: the ids, change times and removals a merge needs,
// beside the enrolment files (the host's own, not the library's).
constexpr const char* kLedgerFile = "./ruvo/omz_data/gallery_ledger.json";
constexpr std::size_t kLedgerLimit = 8u << 20;
// Removals remembered (the newest); an older one may come back with an old
// bundle.
constexpr std::size_t kMaxRemovals = 1000;

std::string hex(const unsigned char* digest, unsigned length) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Six decimals, as the feature file holds them.
double sixDecimals(float v) { return std::round(static_cast<double>(v) * 1e6) / 1e6; }

// The numbers of one embedding as the feature file writes them.
std::string embeddingText(const std::array<float, 128>& e) {
  std::string line;
  char number[32];
  for (float v : e) {
    std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(v));
    line += number;
  }
  return line;
}

std::string contentDigest(const GalleryPerson& p) {
  std::string text;
  for (const auto& e : p.embeddings) text += embeddingText(e) + "\n";
  // Without rejections, the digest bundles had before them: a board's
  // people keep their times when it is upgraded.
  if (!p.rejections.empty()) {
    std::set<std::string> rejections;
    for (const auto& e : p.rejections) rejections.insert(embeddingText(e));
    text += "rejections\n";
    for (const std::string& r : rejections) text += r + "\n";
  }
  return sha256(text);
}

// The embeddings' texts at six decimals: what a bundle carries of them.
std::vector<std::string> textsOf(const std::vector<Values>& list) {
  std::vector<std::string> out;
  for (const Values& e : list) out.push_back(embeddingText(e));
  return out;
}

// Of unit length, as the decision takes a rejection to be (six decimals
// move the length by far less than the tolerance).
bool isUnitLength(const Values& e) {
  double sum = 0;
  for (float v : e) sum += static_cast<double>(v) * v;
  return std::fabs(sum - 1.0) < 1e-3;
}

// A person's rejections as a bundle holds them: each once (known by its
// text at six decimals, so that one that went to another board and came
// back is the same one, the first list's kept), in the order of that text,
// the first kMaxRejections. Every board settles on the same set whatever
// order the rejections reached it in.
std::vector<Values> rejectionSet(const std::vector<Values>& first, const std::vector<Values>& second = {}) {
  std::map<std::string, Values> byText;
  for (const std::vector<Values>* list : {&first, &second}) {
    for (const Values& e : *list) byText.emplace(embeddingText(e), e);
  }
  std::vector<Values> out;
  for (const auto& [text, e] : byText) {
    if (out.size() == kMaxRejections) break;
    out.push_back(e);
  }
  return out;
}

bool isId(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One feature file line as the library writes it.
std::string featureLine(int label, const std::array<float, 128>& e) {
  return "dummy.jpg " + std::to_string(label) + embeddingText(e) + "\n";
}

// Ids for the people with embeddings: from the first embedding, or, for a
// second person with the same first embedding (a copy made before imports
// knew people by id), from it and the label.
void assignIds(std::vector<GalleryPerson>& people) {
  std::set<std::string> seen;
  for (GalleryPerson& p : people) {
    if (p.embeddings.empty()) {
      p.id.clear();
      continue;
    }
    p.id = personId(p.embeddings.front());
    if (!seen.insert(p.id).second) {
      p.id = sha256(embeddingText(p.embeddings.front()) + " " + std::to_string(p.label)).substr(0, 32);
      seen.insert(p.id);
    }
  }
}

// The folder's people as the bundle holds them (without the lock: callers
// hold it); a label in the names file without embeddings too.
std::vector<GalleryPerson> folderPeople() {
  const zvehost::Names names = zvehost::readNames();
  int classes = 0;
  const std::vector<faceVec_t> records = readEmbVecs(zvehost::kFeatureFile, classes);
  std::map<int, GalleryPerson> byLabel;
  for (const auto& [label, name] : names) {
    GalleryPerson p;
    p.label = label;
    p.name = name;
    byLabel[label] = p;
  }
  for (const faceVec_t& r : records) {
    GalleryPerson& p = byLabel[r.label];
    p.label = r.label;
    if (p.name.empty()) p.name = zvehost::nameOf(names, r.label);
    std::array<float, 128> e;
    std::copy(r.feature, r.feature + 128, e.begin());
    p.embeddings.push_back(e);
  }
  std::vector<GalleryPerson> out;
  for (auto& [label, p] : byLabel) out.push_back(std::move(p));
  assignIds(out);
  // Each person's rejections: the lines of their label and of the
  // signature of their first embedding (a label enrolled again for someone
  // else has another).
  const std::vector<zvehost::RejectionLine> lines = zvehost::readRejectionLines();
  for (GalleryPerson& p : out) {
    if (p.embeddings.empty() || lines.empty()) continue;
    const uint32_t signature = zvehost::personSignature(p.embeddings.front().data());
    std::vector<Values> own;
    for (const zvehost::RejectionLine& r : lines) {
      if (r.label == p.label && r.signature == signature && isUnitLength(r.embedding)) own.push_back(r.embedding);
    }
    p.rejections = rejectionSet(own);
  }
  return out;
}

// ---- the ledger ----

struct LedgerPerson {
  int label = 0;
  std::string name, content;
  long long changed = 0;
};

struct Ledger {
  long long generation = 0;
  std::map<std::string, LedgerPerson> people;
  std::map<std::string, GalleryRemoval> removed;
};

// A ledger that cannot be read counts as empty: the folder is what counts,
// the ledger only dates its changes.
Ledger readLedger() {
  Ledger l;
  std::ifstream in(kLedgerFile, std::ios::binary);
  if (!in) return l;
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kLedgerLimit) return l;
  }
  try {
    const json j = json::parse(text);
    l.generation = j.value("generation", 0LL);
    for (const json& p : j.at("people")) {
      l.people[p.at("id").get<std::string>()] =
          LedgerPerson{p.at("label").get<int>(), p.at("name").get<std::string>(), p.at("content").get<std::string>(),
                       p.at("changed").get<long long>()};
    }
    for (const json& r : j.at("removed")) {
      GalleryRemoval g;
      g.id = r.at("id").get<std::string>();
      g.label = r.value("label", -1);
      g.name = r.value("name", std::string());
      g.changed = r.at("changed").get<long long>();
      l.removed[g.id] = g;
    }
  } catch (const json::exception&) {
    return Ledger();
  }
  return l;
}

void writeLedger(const Ledger& l) {
  json people = json::array(), removed = json::array();
  for (const auto& [id, p] : l.people) {
    people.push_back(
        {{"id", id}, {"label", p.label}, {"name", p.name}, {"content", p.content}, {"changed", p.changed}});
  }
  for (const auto& [id, r] : l.removed) {
    removed.push_back({{"id", id}, {"label", r.label}, {"name", r.name}, {"changed", r.changed}});
  }
  zvehost::replaceFile(kLedgerFile,
                       json{{"generation", l.generation}, {"people", people}, {"removed", removed}}.dump() + "\n");
}

void pruneRemovals(Ledger& l) {
  while (l.removed.size() > kMaxRemovals) {
    auto oldest = std::min_element(l.removed.begin(), l.removed.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.changed, a.first) < std::tie(b.second.changed, b.first);
    });
    l.removed.erase(oldest);
  }
}

// When the folder last changed: its enrolment files' newest time (a change
// made without the ledger, by enrol, rename or remove, found later).
long long folderChangeTime(long long now) {
  long long newest = 0;
  for (const char* path : {zvehost::kFeatureFile, zvehost::kNamesFile, zvehost::kRejectionsFile}) {
    struct stat st {};
    if (::stat(path, &st) == 0) {
      newest = std::max(newest, static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    }
  }
  return newest == 0 || newest > now ? now : newest;
}

// Dates the folder's people from the ledger, and brings the ledger up to
// date with what changed since (a new person, a rename, more embeddings, a
// removal). Returns whether the ledger changed.
bool reconcile(std::vector<GalleryPerson>& people, Ledger& ledger) {
  const long long now = nowMs();
  const long long stamp = folderChangeTime(now);
  bool changed = false;
  std::set<std::string> present;
  for (GalleryPerson& p : people) {
    if (p.id.empty()) continue;
    present.insert(p.id);
    const std::string content = contentDigest(p);
    auto it = ledger.people.find(p.id);
    if (it != ledger.people.end() && it->second.name == p.name && it->second.content == content) {
      p.changed = it->second.changed;
      if (it->second.label != p.label) {
        it->second.label = p.label;
        changed = true;
      }
      continue;
    }
    p.changed = std::max(stamp, it == ledger.people.end() ? 0 : it->second.changed + 1);
    ledger.people[p.id] = LedgerPerson{p.label, p.name, content, p.changed};
    ledger.removed.erase(p.id);
    changed = true;
  }
  for (auto it = ledger.people.begin(); it != ledger.people.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    GalleryRemoval r;
    r.id = it->first;
    r.label = it->second.label;
    r.name = it->second.name;
    r.changed = std::max(stamp, it->second.changed + 1);
    ledger.removed[r.id] = r;
    it = ledger.people.erase(it);
    changed = true;
  }
  pruneRemovals(ledger);
  return changed;
}

json embeddingsJson(const std::vector<Values>& list) {
  json out = json::array();
  for (const auto& e : list) {
    json values = json::array();
    for (float v : e) values.push_back(sixDecimals(v));
    out.push_back(std::move(values));
  }
  return out;
}

json peopleJson(const std::vector<GalleryPerson>& people) {
  json out = json::array();
  for (const GalleryPerson& p : people) {
    if (p.embeddings.empty()) continue;  // a name without embeddings: nothing to recognise
    json person = {{"label", p.label}, {"name", p.name}, {"embeddings", embeddingsJson(p.embeddings)}};
    if (!p.id.empty()) person["id"] = p.id;
    if (p.changed > 0) person["changed"] = p.changed;
    if (!p.rejections.empty()) person["rejections"] = embeddingsJson(p.rejections);
    out.push_back(std::move(person));
  }
  return out;
}

// ---- reading a bundle as a stream ----

// Builds the Gallery straight from the parser's events, so that memory
// follows the embeddings (512 bytes each) and not the document: scalars of
// the known objects are kept as small values, embeddings as floats, and
// anything else is skipped. Nesting is bounded by kBundleDepthLimit.
class BundleReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BundleReader(std::string what, const std::string& text) : what_(std::move(what)), text_(text) {}

  // The top object's scalars, and each person's and removal's.
  json top = json::object();
  json networks = json::object();
  struct RawPerson {
    json fields = json::object();
    std::vector<Values> embeddings, rejections;
    std::string problem;  // the first fault of its embeddings or rejections
    bool embeddingsList = false, rejectionsList = false;
  };
  std::vector<RawPerson> people;
  std::vector<json> removed;
  bool peopleList = false, removedList = false, wasObject = false;

  bool null() { return scalar(json()); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(number_integer_t v) { return number(static_cast<double>(v), json(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(static_cast<double>(v), json(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(v, json(v)); }
  bool string(string_t& v) { return scalar(json(std::move(v))); }
  bool binary(binary_t&) { return scalar(json()); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
    if (e.id == 406) throw BundleError(what_ + ": a value is not finite or out of range (" + e.what() + ")");
    // A cut-off file fails at its end: say so, it is the common case.
    const bool atEnd = byte + 1 >= text_.size();
    const size_t at = byte > 0 ? byte - 1 : 0;
    for (const char* word : {"NaN", "nan", "Infinity", "inf", "-Infinity", "-inf"}) {
      if (text_.compare(at, std::strlen(word), word) == 0) {
        throw BundleError(what_ + ": an embedding value is " + word + " (not a finite number); nothing imported");
      }
    }
    throw BundleError(what_ + (atEnd ? ": the bundle is truncated (it ends before its last closing bracket)"
                                     : ": not a gallery bundle (not JSON: " + std::string(e.what()) + ")"));
  }

 private:
  enum class At {
    kRoot,
    kTop,
    kNetworks,
    kPeople,
    kPerson,
    kEmbeddings,
    kEmbedding,
    kRejections,
    kRejection,
    kRemoved,
    kRemoval,
    kSkip
  };
  struct Frame {
    At at;
    std::string key;  // the key being read, in an object
  };

  // Where a value opened here goes.
  At childOf(bool object) const {
    if (stack_.empty()) return object ? At::kTop : At::kSkip;
    const At parent = stack_.back().at;
    const std::string& k = key_;
    switch (parent) {
      case At::kTop:
        if (k == "networks" && object) return At::kNetworks;
        if (k == "people" && !object) return At::kPeople;
        if (k == "removed" && !object) return At::kRemoved;
        return At::kSkip;
      case At::kPeople: return object ? At::kPerson : At::kSkip;
      case At::kPerson:
        if (k == "embeddings" && !object) return At::kEmbeddings;
        if (k == "rejections" && !object) return At::kRejections;
        return At::kSkip;
      case At::kEmbeddings: return object ? At::kSkip : At::kEmbedding;
      case At::kRejections: return object ? At::kSkip : At::kRejection;
      case At::kRemoved: return object ? At::kRemoval : At::kSkip;
      default: return At::kSkip;
    }
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(kBundleDepthLimit)) {
      throw BundleError(what_ + ": nested deeper than a bundle is (" + std::to_string(kBundleDepthLimit) +
                        " levels); nothing imported");
    }
    const At at = childOf(object);
    if (stack_.empty()) wasObject = object;
    if (!stack_.empty()) {
      const At parent = stack_.back().at;
      // A known field of the wrong kind: marked, so the checks say so.
      if (parent == At::kTop && at == At::kSkip) mark(top);
      if (parent == At::kPerson && at == At::kSkip) mark(people.back().fields);
      if (parent == At::kPeople && at == At::kSkip) people.emplace_back().fields = json();
      if (parent == At::kEmbeddings && at == At::kSkip) problem("an embedding is not 128 numbers");
      if (parent == At::kRejections && at == At::kSkip) problem("a rejection is not 128 numbers");
      if (parent == At::kEmbedding || parent == At::kRejection) {
        problem(std::string(parent == At::kEmbedding ? "an embedding" : "a rejection") +
                " value is not a number (NaN or text)");
        ++count_;
      }
      if (parent == At::kRemoved && at == At::kSkip) removed.emplace_back();
    }
    switch (at) {
      case At::kPeople: peopleList = true; break;
      case At::kRemoved: removedList = true; break;
      case At::kPerson: people.emplace_back(); break;
      case At::kRemoval: removed.emplace_back(json::object()); break;
      case At::kEmbeddings: people.back().embeddingsList = true; break;
      case At::kRejections: people.back().rejectionsList = true; break;
      case At::kRejection: {
        RawPerson& p = people.back();
        if (p.rejections.size() >= kMaxRejections) {
          throw BundleError(what_ + ": a person has more than " + std::to_string(kMaxRejections) +
                            " rejections, the most a board keeps; nothing imported");
        }
        p.rejections.emplace_back();
        count_ = 0;
        break;
      }
      case At::kEmbedding: {
        RawPerson& p = people.back();
        if (p.embeddings.size() >= kMaxEmbeddings) {
          throw BundleError(what_ + ": a person has more embeddings than an enrolment makes; nothing imported");
        }
        p.embeddings.emplace_back();
        count_ = 0;
        break;
      }
      default: break;
    }
    stack_.push_back(Frame{at, std::string()});
    return true;
  }

  bool close() {
    if (!stack_.empty() && stack_.back().at == At::kEmbedding && count_ != 128) {
      problem("an embedding is not 128 numbers");
    }
    if (!stack_.empty() && stack_.back().at == At::kRejection && count_ != 128) {
      problem("a rejection is not 128 numbers");
    }
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  void mark(json& fields) {
    if (fields.is_object()) fields[key_] = json::array();
  }

  void problem(const std::string& why) {
    if (!people.empty() && people.back().problem.empty()) people.back().problem = why;
  }

  bool number(double v, json value) {
    if (!stack_.empty() && (stack_.back().at == At::kEmbedding || stack_.back().at == At::kRejection)) {
      const bool embedding = stack_.back().at == At::kEmbedding;
      RawPerson& p = people.back();
      if (count_ < 128) {
        // nlohmann parses NaN and infinity nowhere, but a number too large
        // for a float is as bad.
        if (!std::isfinite(v) || std::fabs(v) > 1e6) {
          problem(embedding ? "an embedding value is not finite" : "a rejection value is not finite");
        }
        (embedding ? p.embeddings : p.rejections).back()[count_] = static_cast<float>(v);
      }
      ++count_;
      return true;
    }
    return scalar(std::move(value));
  }

  bool scalar(json value) {
    if (stack_.empty()) return true;  // a bare value: not an object, said by the checks
    switch (stack_.back().at) {
      case At::kTop: top[key_] = std::move(value); break;
      case At::kNetworks: networks[key_] = std::move(value); break;
      case At::kPerson: people.back().fields[key_] = std::move(value); break;
      case At::kRemoval: removed.back()[key_] = std::move(value); break;
      case At::kPeople: people.emplace_back().fields = json(); break;
      case At::kRemoved: removed.emplace_back(); break;
      case At::kEmbeddings: problem("an embedding is not 128 numbers"); break;
      case At::kEmbedding:
        problem("an embedding value is not a number (NaN or text)");
        ++count_;
        break;
      case At::kRejections: problem("a rejection is not 128 numbers"); break;
      case At::kRejection:
        problem("a rejection value is not a number (NaN or text)");
        ++count_;
        break;
      default: break;
    }
    return true;
  }

  std::string what_;
  const std::string& text_;
  std::vector<Frame> stack_;
  std::string key_;
  size_t count_ = 0;
};

bool wholeNumber(const json& v, long long low, long long high) {
  return v.is_number_integer() && v.get<long long>() >= low && v.get<long long>() <= high;
}

// Whether incoming is the newer version of a person: the later change, and
// for two changes of the same time the larger name and embeddings, so that
// every board settles on the same one.
bool newer(const GalleryPerson& incoming, const GalleryPerson& here) {
  if (incoming.changed != here.changed) return incoming.changed > here.changed;
  return std::make_pair(incoming.name, contentDigest(incoming)) > std::make_pair(here.name, contentDigest(here));
}

}  // namespace

std::string personId(const std::array<float, 128>& first) { return sha256(embeddingText(first)).substr(0, 32); }

std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(path + ": cannot read (the networks of this working folder)");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return hex(digest, length);
}

Gallery folderIdentity() {
  Gallery g;
  g.embeddingSum = fileSha256(zvehost::kEmbeddingModel);
  g.weightSum = fileSha256(zvehost::kFcWeightFile);
  g.biasSum = fileSha256(zvehost::kFcBiasFile);
  zvehost::CropMode crop = zvehost::CropMode::kAligned;
  zvehost::workingThresholds(&crop);
  g.crop = crop == zvehost::CropMode::kAligned ? "aligned" : "square";
  return g;
}

Gallery readGallery() {
  Gallery g = folderIdentity();
  zvehost::EnrolmentLock lock(zvehost::EnrolmentLock::Use::kRead);
  std::vector<GalleryPerson> people = folderPeople();
  Ledger ledger = readLedger();
  if (reconcile(people, ledger)) {
    try {
      writeLedger(ledger);
    } catch (const HostError&) {
      // A folder this user may only read: the times found now serve.
    }
  }
  for (GalleryPerson& p : people) {
    if (!p.embeddings.empty()) g.people.push_back(std::move(p));
  }
  for (const auto& [id, r] : ledger.removed) g.removed.push_back(r);
  g.generation = ledger.generation;
  return g;
}

long long nextGeneration() {
  zvehost::EnrolmentLock lock;
  Ledger ledger = readLedger();
  std::vector<GalleryPerson> people = folderPeople();
  reconcile(people, ledger);
  ++ledger.generation;
  writeLedger(ledger);
  return ledger.generation;
}

std::string bundleText(const Gallery& g) {
  json removed = json::array();
  for (const GalleryRemoval& r : g.removed) {
    json entry = {{"id", r.id}, {"changed", r.changed}};
    if (r.label >= 0) entry["label"] = r.label;
    if (!r.name.empty()) entry["name"] = r.name;
    removed.push_back(std::move(entry));
  }
  json bundle = {{"format", kFormat},
                 {"version", kVersion},
                 {"networks", {{"embedding", g.embeddingSum}, {"fc_weight", g.weightSum}, {"fc_bias", g.biasSum}}},
                 {"crop", g.crop},
                 {"people", peopleJson(g.people)}};
  if (!removed.empty()) bundle["removed"] = std::move(removed);
  if (g.generation > 0) bundle["generation"] = g.generation;
  return bundle.dump() + "\n";
}

std::string peopleDigest(const Gallery& g) {
  std::vector<std::tuple<std::string, std::string, long long, std::string>> people;
  for (const GalleryPerson& p : g.people) {
    people.emplace_back(p.id.empty() && !p.embeddings.empty() ? personId(p.embeddings.front()) : p.id, p.name,
                        p.changed, contentDigest(p));
  }
  std::sort(people.begin(), people.end());
  std::vector<std::pair<std::string, long long>> removed;
  for (const GalleryRemoval& r : g.removed) removed.emplace_back(r.id, r.changed);
  std::sort(removed.begin(), removed.end());
  return sha256(json{{"people", people}, {"removed", removed}}.dump());
}

namespace {

constexpr long long kLatest = 253402300799999LL;  // the end of year 9999, in ms

// A fault of the bundle that `what` names.
BundleError bundleFault(const std::string& what, const std::string& why) { return BundleError(what + ": " + why); }

// The top object's format and version.
void checkFormat(const BundleReader& r, const std::string& what) {
  const json& b = r.top;
  if (!r.wasObject || b.value("format", json()) != kFormat)
    throw bundleFault(what, "not a gallery bundle (no \"format\": \"zve-face gallery\")");
  if (!b.contains("version") || !b["version"].is_number_integer() || b["version"].get<long long>() != kVersion) {
    throw bundleFault(what, "a bundle of a version this program does not read (it reads version 1)");
  }
}

// The networks' checksums, the crop and the generation.
void readIdentity(const BundleReader& r, const std::string& what, Gallery& g) {
  const json& nets = r.networks;
  const auto sum = [&](const char* key) {
    if (!nets.contains(key) || !nets[key].is_string() || nets[key].get<std::string>().size() != 64) {
      throw bundleFault(what, std::string("no SHA-256 of the ") + key + " file under \"networks\"");
    }
    return nets[key].get<std::string>();
  };
  g.embeddingSum = sum("embedding");
  g.weightSum = sum("fc_weight");
  g.biasSum = sum("fc_bias");
  const json& b = r.top;
  if (!b.contains("crop") || !b["crop"].is_string() || (b["crop"] != "aligned" && b["crop"] != "square")) {
    throw bundleFault(what, "\"crop\" must be \"aligned\" or \"square\"");
  }
  g.crop = b["crop"].get<std::string>();
  if (b.contains("generation")) {
    if (!wholeNumber(b["generation"], 0, std::numeric_limits<long long>::max())) {
      throw bundleFault(what, "\"generation\" is not a whole number >= 0");
    }
    g.generation = b["generation"].get<long long>();
  }
}

// One entry of "people"; labels and ids hold those of the entries before
// it, and take its own.
GalleryPerson readPerson(BundleReader::RawPerson& raw, const std::string& what, std::set<int>& labels,
                         std::set<std::string>& ids) {
  const auto bad = [&](const std::string& why) { return bundleFault(what, why); };
  const json& p = raw.fields;
  if (!p.is_object()) throw bad("an entry of \"people\" is not an object");
  GalleryPerson person;
  if (!p.contains("label") || !wholeNumber(p["label"], 0, zvehost::kMaxLabel)) {
    throw bad("a person without a label 0..999999999");
  }
  person.label = p["label"].get<int>();
  const std::string who = "label " + std::to_string(person.label);
  if (!labels.insert(person.label).second) throw bad(who + " appears twice");
  if (!p.contains("name") || !p["name"].is_string()) throw bad(who + " has no name");
  const std::string name = p["name"].get<std::string>();
  const std::string problem = zvehost::nameProblem(name);
  if (!problem.empty()) throw bad(who + ": " + problem);
  person.name = zvehost::trimmedName(name);
  if (!raw.embeddingsList || raw.embeddings.empty()) throw bad(who + " has no embeddings");
  if (!raw.problem.empty()) throw bad(who + ": " + raw.problem);
  person.embeddings = std::move(raw.embeddings);
  if (p.contains("rejections") && !raw.rejectionsList) throw bad(who + ": \"rejections\" is not a list");
  for (const Values& e : raw.rejections) {
    if (!isUnitLength(e)) throw bad(who + ": a rejection is not an embedding of unit length");
  }
  person.rejections = rejectionSet(raw.rejections);
  if (p.contains("id")) {
    if (!p["id"].is_string() || !isId(p["id"].get<std::string>())) throw bad(who + ": \"id\" is not 32 hex digits");
    person.id = p["id"].get<std::string>();
  } else {
    person.id = personId(person.embeddings.front());
  }
  if (!ids.insert(person.id).second) throw bad(who + ": the id of another person in the bundle");
  if (p.contains("changed")) {
    if (!wholeNumber(p["changed"], 1, kLatest)) throw bad(who + ": \"changed\" is not a time in ms since 1970");
    person.changed = p["changed"].get<long long>();
  }
  return person;
}

// One entry of "removed".
GalleryRemoval readRemoval(const json& t, const std::string& what) {
  if (!t.is_object()) throw bundleFault(what, "an entry of \"removed\" is not an object");
  GalleryRemoval removal;
  if (!t.contains("id") || !t["id"].is_string() || !isId(t["id"].get<std::string>())) {
    throw bundleFault(what, "a removal without an id of 32 hex digits");
  }
  removal.id = t["id"].get<std::string>();
  if (!t.contains("changed") || !wholeNumber(t["changed"], 1, kLatest)) {
    throw bundleFault(what, "the removal of " + removal.id + " has no time (\"changed\", ms since 1970)");
  }
  removal.changed = t["changed"].get<long long>();
  if (t.contains("label") && wholeNumber(t["label"], 0, zvehost::kMaxLabel)) removal.label = t["label"].get<int>();
  if (t.contains("name") && t["name"].is_string()) removal.name = t["name"].get<std::string>();
  return removal;
}

}  // namespace

Gallery parseBundle(const std::string& text, const std::string& what) {
  if (text.size() > kBundleLimit) {
    throw BundleError(what + ": " + std::to_string(text.size() >> 20) + " MiB is more than a bundle may be (" +
                      std::to_string(kBundleLimit >> 20) + " MiB)");
  }
  BundleReader r(what, text);
  json::sax_parse(text, &r);
  checkFormat(r, what);
  Gallery g;
  readIdentity(r, what, g);
  if (!r.peopleList) throw bundleFault(what, "no \"people\" list");
  std::set<int> labels;
  std::set<std::string> ids;
  for (BundleReader::RawPerson& raw : r.people) g.people.push_back(readPerson(raw, what, labels, ids));
  for (const json& t : r.removed) g.removed.push_back(readRemoval(t, what));
  std::sort(g.people.begin(), g.people.end(), [](const auto& a, const auto& c) { return a.label < c.label; });
  std::sort(g.removed.begin(), g.removed.end(), [](const auto& a, const auto& c) { return a.id < c.id; });
  return g;
}

namespace {

// The bundle's networks and crop must be this board's: embeddings made
// otherwise cannot be compared with its own.
void checkSameIdentity(const Gallery& bundle) {
  const Gallery here = folderIdentity();
  std::vector<std::string> differ;
  if (bundle.embeddingSum != here.embeddingSum)
    differ.push_back("embedding network (" + std::string(zvehost::kEmbeddingModel) + ")");
  if (bundle.weightSum != here.weightSum)
    differ.push_back("projection weights (" + std::string(zvehost::kFcWeightFile) + ")");
  if (bundle.biasSum != here.biasSum) differ.push_back("projection bias (" + std::string(zvehost::kFcBiasFile) + ")");
  if (!differ.empty()) {
    std::string list;
    for (size_t i = 0; i < differ.size(); ++i) list += (i ? ", " : "") + differ[i];
    throw BundleError("the bundle was made with another " + list +
                      ": its embeddings cannot be compared with this board's; nothing imported");
  }
  if (bundle.crop != here.crop) {
    throw BundleError("the bundle's faces were embedded with the " + bundle.crop + " crop, this board uses the " +
                      here.crop + " crop; nothing imported");
  }
}

// The gallery sync's check: a bundle older than the generation the ledger
// has seen is refused, a newer one's generation is taken. Whether the
// ledger changed.
bool takeGeneration(const Gallery& bundle, Ledger& ledger) {
  if (bundle.generation < ledger.generation) {
    throw StaleBundle("a gallery of generation " + std::to_string(bundle.generation) + ", older than the generation " +
                      std::to_string(ledger.generation) +
                      " this board has seen (an old bundle sent again); nothing imported");
  }
  if (bundle.generation <= ledger.generation) return false;
  ledger.generation = bundle.generation;
  return true;
}

// New labels for newcomers whose label is someone else's here: above every
// label of the folder and the bundle, each used once.
class FreeLabels {
 public:
  FreeLabels(const std::vector<GalleryPerson>& here, const std::vector<GalleryPerson>& bundle) {
    for (const GalleryPerson& p : here) used_.insert(p.label);
    for (const GalleryPerson& p : bundle) used_.insert(p.label);
    next_ = used_.empty() ? 0 : *used_.rbegin() + 1;
  }

  int take(const std::string& name) {
    while (used_.count(next_) != 0) ++next_;
    if (next_ > zvehost::kMaxLabel) throw BundleError("no free label is left for '" + name + "'; nothing imported");
    used_.insert(next_);
    return next_++;
  }

 private:
  std::set<int> used_;
  int next_ = 0;
};

// The bundle's removals newer than the person's last change here remove
// them (with replace there is no one here); the ledger keeps the newest
// removal of each id. Whether the ledger changed.
bool applyRemovals(const std::vector<GalleryRemoval>& removals, bool replace, std::vector<GalleryPerson>& people,
                   Ledger& ledger) {
  bool changed = false;
  for (const GalleryRemoval& t : removals) {
    auto it = std::find_if(people.begin(), people.end(), [&](const auto& p) { return p.id == t.id; });
    if (it != people.end() && (replace || t.changed < it->changed)) continue;
    if (it != people.end()) people.erase(it);
    auto known = ledger.removed.find(t.id);
    if (known == ledger.removed.end() || known->second.changed < t.changed) {
      ledger.removed[t.id] = t;
      changed = true;
    }
  }
  return changed;
}

// The person here that incoming is a version of: the same id (or the id of
// its first embedding, derived), else the same label and name.
std::vector<GalleryPerson>::iterator findSame(std::vector<GalleryPerson>& people, const GalleryPerson& incoming,
                                              const std::string& derived) {
  auto same = std::find_if(people.begin(), people.end(), [&](const GalleryPerson& p) {
    return !p.id.empty() && (p.id == incoming.id || p.id == derived);
  });
  if (same == people.end()) {
    same = std::find_if(people.begin(), people.end(),
                        [&](const GalleryPerson& p) { return p.label == incoming.label && p.name == incoming.name; });
  }
  return same;
}

// The person here takes the bundle's newer name and embeddings.
void takeVersion(GalleryPerson& here, GalleryPerson&& incoming, ImportResult& result) {
  if (here.name != incoming.name && !here.embeddings.empty()) {
    result.renamed.push_back("label " + std::to_string(here.label) + ": " + here.name + " -> " + incoming.name);
  }
  here.name = incoming.name;
  here.embeddings = std::move(incoming.embeddings);
  here.changed = incoming.changed;
}

// Whether the ledger removed incoming here after the bundle's version of
// them (by its id or the id of its first embedding, derived).
bool removedSince(const Ledger& ledger, const GalleryPerson& incoming, const std::string& derived) {
  auto gone = ledger.removed.find(incoming.id);
  if (gone == ledger.removed.end()) gone = ledger.removed.find(derived);
  return gone != ledger.removed.end() && gone->second.changed >= incoming.changed;
}

// What the merge brings to the import: the choices, the ledger after the
// bundle's removals, the labels left for newcomers and the time of the
// import.
struct MergeContext {
  const ImportOptions& options;
  const Ledger& ledger;
  FreeLabels& labels;
  long long now;
};

// One of the bundle's people into people: a newer version of someone here,
// a newcomer (on a new label when theirs is taken and newLabels allows), or
// nothing when this board has the newer version or removed them since.
void mergePerson(GalleryPerson incoming, const MergeContext& merge, std::vector<GalleryPerson>& people,
                 ImportResult& result) {
  // A bundle without times: its people count as changed now, by this import.
  if (incoming.changed == 0) incoming.changed = merge.now;
  const std::string derived = personId(incoming.embeddings.front());
  if (merge.options.replace) {
    people.push_back(std::move(incoming));
    return;
  }
  const auto same = findSame(people, incoming, derived);
  if (same != people.end()) {
    // The rejections of both versions, whichever is newer: one made here
    // since the bundle's version is kept, and one made there is taken.
    // Which is newer is decided on the version here as it was.
    std::vector<Values> rejections = rejectionSet(same->rejections, incoming.rejections);
    const bool take = newer(incoming, *same);
    same->rejections = std::move(rejections);
    if (take) takeVersion(*same, std::move(incoming), result);
    return;
  }
  if (removedSince(merge.ledger, incoming, derived)) return;
  const auto clash =
      std::find_if(people.begin(), people.end(), [&](const auto& p) { return p.label == incoming.label; });
  if (clash != people.end()) {
    if (!merge.options.newLabels) {
      throw LabelClash("label " + std::to_string(incoming.label) + " is '" + clash->name + "' here and '" +
                       incoming.name + "' in the bundle; nothing imported (--new-labels gives '" + incoming.name +
                       "' a new label)");
    }
    const int label = merge.labels.take(incoming.name);
    result.relabelled.emplace_back(incoming.label, label);
    incoming.label = label;
  }
  people.push_back(std::move(incoming));
}

// The names the folder would hold: each as enrolment accepts it, and no
// new second person under a name another label has.
void checkNames(const std::vector<GalleryPerson>& before, const std::vector<GalleryPerson>& people) {
  std::map<std::string, int> byName;
  std::map<std::string, int> countBefore;
  for (const GalleryPerson& p : before) ++countBefore[p.name];
  for (const GalleryPerson& p : people) {
    const std::string problem = zvehost::nameProblem(p.name);
    if (!problem.empty()) throw BundleError("label " + std::to_string(p.label) + ": " + problem + "; nothing imported");
    const int count = ++byName[p.name];
    if (count > 1 && count > countBefore[p.name]) {
      throw BundleError("two people would be named '" + p.name + "' (label " + std::to_string(p.label) +
                        " and another); nothing imported");
    }
  }
}

// The people added, updated (their name, embeddings or rejections) and
// removed. Whether the people themselves changed, more than their
// rejections.
bool countChanges(const std::vector<GalleryPerson>& before, const std::vector<GalleryPerson>& people,
                  ImportResult& result) {
  bool peopleChanged = false;
  for (const GalleryPerson& p : people) {
    auto old = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.label == p.label; });
    if (old == before.end()) {
      ++result.added;
      peopleChanged = true;
    } else if (old->name != p.name || old->embeddings != p.embeddings) {
      ++result.updated;
      peopleChanged = true;
    } else if (textsOf(old->rejections) != textsOf(p.rejections)) {
      ++result.updated;
    }
  }
  for (const GalleryPerson& b : before) {
    if (std::none_of(people.begin(), people.end(), [&](const auto& p) { return p.label == b.label; })) {
      ++result.removed;
      peopleChanged = true;
    }
  }
  return peopleChanged;
}

// The rejections as the folder will hold them: each person's under their
// label and the signature of their first embedding (a line of a sighting
// of this board keeps its sighting). They change when a person's set
// does, or the label or first embedding it is kept by.
std::vector<std::tuple<int, uint32_t, std::vector<std::string>>> rejectionKeys(const std::vector<GalleryPerson>& list) {
  std::vector<std::tuple<int, uint32_t, std::vector<std::string>>> keys;
  for (const GalleryPerson& p : list) {
    if (!p.rejections.empty() && !p.embeddings.empty()) {
      keys.emplace_back(p.label, zvehost::personSignature(p.embeddings.front().data()), textsOf(p.rejections));
    }
  }
  return keys;
}

// The rejections file for people; result counts the rejections that none
// of the people before held.
std::string rejectionsAfter(const std::vector<GalleryPerson>& before, const std::vector<GalleryPerson>& people,
                            ImportResult& result) {
  std::map<std::string, long long> sightingOf;
  std::set<std::string> held;
  for (const zvehost::RejectionLine& r : zvehost::readRejectionLines()) {
    if (r.sighting != 0) sightingOf.emplace(embeddingText(r.embedding), r.sighting);
  }
  for (const GalleryPerson& b : before) {
    for (const Values& e : b.rejections) held.insert(embeddingText(e));
  }
  std::vector<zvehost::RejectionLine> lines;
  for (const GalleryPerson& p : people) {
    if (p.embeddings.empty()) continue;
    const uint32_t signature = zvehost::personSignature(p.embeddings.front().data());
    for (const Values& e : p.rejections) {
      const std::string text = embeddingText(e);
      const auto from = sightingOf.find(text);
      lines.push_back({p.label, signature, from == sightingOf.end() ? 0 : from->second, e});
      result.rejections += held.count(text) == 0;
    }
  }
  return zvehost::rejectionsText(lines);
}

// The ledger as the folder will be: the people with their times (the
// bundle's for those taken from it), and a removal for each one gone.
Ledger ledgerAfter(const std::vector<GalleryPerson>& people, const Ledger& ledger, long long now) {
  std::vector<GalleryPerson> after = people;
  assignIds(after);
  Ledger updated;
  updated.generation = ledger.generation;
  updated.removed = ledger.removed;
  for (const GalleryPerson& p : after) {
    if (p.id.empty()) continue;
    updated.people[p.id] = LedgerPerson{p.label, p.name, contentDigest(p), std::max<long long>(p.changed, 1)};
    updated.removed.erase(p.id);
  }
  for (const auto& [id, p] : ledger.people) {
    if (updated.people.count(id) != 0 || updated.removed.count(id) != 0) continue;
    GalleryRemoval r;
    r.id = id;
    r.label = p.label;
    r.name = p.name;
    r.changed = std::max(now, p.changed + 1);
    updated.removed[id] = r;
  }
  pruneRemovals(updated);
  return updated;
}

bool sameLedger(const Ledger& a, const Ledger& b) {
  if (a.generation != b.generation || a.people.size() != b.people.size() || a.removed.size() != b.removed.size())
    return false;
  for (const auto& [id, p] : a.people) {
    auto it = b.people.find(id);
    if (it == b.people.end() || it->second.name != p.name || it->second.content != p.content ||
        it->second.changed != p.changed || it->second.label != p.label)
      return false;
  }
  for (const auto& [id, r] : a.removed) {
    auto it = b.removed.find(id);
    if (it == b.removed.end() || it->second.changed != r.changed) return false;
  }
  return true;
}

// What the import writes: the people's files when they changed, the
// rejections file (rejections, their text) when it did.
struct FolderWrite {
  bool people = false;
  bool rejections = false;
  std::string rejectionsText;
};

// One change of the folder: the feature file, the model trained once on
// every record, the names, then the rejections; rolled back whole if any
// step fails (or, after a crash, by whoever takes the lock next).
void writeFolder(const zvehost::EnrolmentLock& lock, const std::vector<GalleryPerson>& people, size_t imported,
                 const FolderWrite& write) {
  std::string features;
  zvehost::Names names;
  for (const GalleryPerson& p : people) {
    names.emplace_back(p.label, p.name);
    for (const auto& e : p.embeddings) features += featureLine(p.label, e);
  }
  const bool madeVisitors = write.rejections && ::mkdir(zvehost::kVisitorsDir, 0755) == 0;
  if (write.rejections && !madeVisitors && errno != EEXIST) {
    throw HostError(std::string(zvehost::kVisitorsDir) + ": cannot create: " + std::strerror(errno));
  }
  try {
    zvehost::FolderChange change(
        lock, "import of a gallery bundle (" + std::to_string(imported) + (imported == 1 ? " person)" : " people)"),
        write.rejections ? std::vector<std::string>{"visitors/rejections.txt"} : std::vector<std::string>{});
    if (write.people) {
      zvehost::replaceFile(zvehost::kFeatureFile, features);
      zvehost::retrainModel();
      zvehost::writeNames(names);
    }
    if (write.rejections) zvehost::replaceFile(zvehost::kRejectionsFile, write.rejectionsText);
    change.commit();
  } catch (...) {
    if (madeVisitors) ::rmdir(zvehost::kVisitorsDir);  // rolled back: as it was, not even the folder
    throw;
  }
}

}  // namespace

ImportResult importGallery(const Gallery& bundle, const ImportOptions& options) {
  checkSameIdentity(bundle);

  zvehost::EnrolmentLock lock;
  const std::vector<GalleryPerson> before = folderPeople();
  std::vector<GalleryPerson> dated = before;
  Ledger ledger = readLedger();
  bool ledgerChanged = reconcile(dated, ledger);
  if (options.checkGeneration && takeGeneration(bundle, ledger)) ledgerChanged = true;
  const long long now = nowMs();
  std::vector<GalleryPerson> people = options.replace ? std::vector<GalleryPerson>() : dated;
  FreeLabels labels(people, bundle.people);

  // The bundle's removals newer than the person's last change here, first:
  // a label freed by one may be the label of a newcomer.
  if (applyRemovals(bundle.removed, options.replace, people, ledger)) ledgerChanged = true;
  ImportResult result;
  const MergeContext merge{options, ledger, labels, now};
  for (const GalleryPerson& incoming : bundle.people) mergePerson(incoming, merge, people, result);
  std::sort(people.begin(), people.end(), [](const auto& a, const auto& c) { return a.label < c.label; });

  checkNames(before, people);
  FolderWrite write;
  write.people = countChanges(before, people, result);
  write.rejections = rejectionKeys(people) != rejectionKeys(before);
  if (write.rejections) write.rejectionsText = rejectionsAfter(before, people, result);
  result.people = static_cast<int>(people.size());
  result.changed = write.people || write.rejections;
  const Ledger updated = ledgerAfter(people, ledger, now);
  ledgerChanged = ledgerChanged || !sameLedger(updated, ledger);

  if (result.changed) writeFolder(lock, people, bundle.people.size(), write);
  // After the folder: a ledger that fell behind only dates a change later.
  if (ledgerChanged) writeLedger(updated);
  return result;
}

}  // namespace zvesite
