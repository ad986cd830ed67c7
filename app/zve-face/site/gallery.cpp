#include "site/gallery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "host/folder.h"
#include "host/people.h"
#include "host/recognition.h"
#include "lightened_zve.h"

namespace zvesite {

using json = nlohmann::json;
using zvehost::HostError;

namespace {

constexpr const char* kFormat = "zve-face gallery";
constexpr int kVersion = 1;
// More embeddings than this for one person is not an enrolment.
constexpr std::size_t kMaxEmbeddings = zvehost::kEnrolSamples * 1000;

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

// Six decimals, as the feature file holds them.
double sixDecimals(float v) { return std::round(static_cast<double>(v) * 1e6) / 1e6; }

json peopleJson(const std::vector<GalleryPerson>& people) {
  json out = json::array();
  for (const GalleryPerson& p : people) {
    json embeddings = json::array();
    for (const auto& e : p.embeddings) {
      json values = json::array();
      for (float v : e) values.push_back(sixDecimals(v));
      embeddings.push_back(std::move(values));
    }
    out.push_back({{"label", p.label}, {"name", p.name}, {"embeddings", std::move(embeddings)}});
  }
  return out;
}

// One feature file line as the library writes it.
std::string featureLine(int label, const std::array<float, 128>& e) {
  std::string line = "dummy.jpg " + std::to_string(label);
  char number[32];
  for (float v : e) {
    std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(v));
    line += number;
  }
  line += '\n';
  return line;
}

// The folder's people as the bundle holds them (without the lock: callers
// hold it).
std::vector<GalleryPerson> folderPeople() {
  const zvehost::Names names = zvehost::readNames();
  int classes = 0;
  const std::vector<faceVec_t> records = readEmbVecs(zvehost::kFeatureFile, classes);
  std::map<int, GalleryPerson> byLabel;
  for (const auto& [label, name] : names) byLabel[label] = GalleryPerson{label, name, {}};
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
  return out;
}

}  // namespace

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
  g.people = folderPeople();
  return g;
}

std::string bundleText(const Gallery& g) {
  const json bundle = {
      {"format", kFormat},
      {"version", kVersion},
      {"networks", {{"embedding", g.embeddingSum}, {"fc_weight", g.weightSum}, {"fc_bias", g.biasSum}}},
      {"crop", g.crop},
      {"people", peopleJson(g.people)}};
  return bundle.dump() + "\n";
}

std::string peopleDigest(const Gallery& g) { return sha256(peopleJson(g.people).dump()); }

Gallery parseBundle(const std::string& text, const std::string& what) {
  if (text.size() > kBundleLimit) {
    throw BundleError(what + ": " + std::to_string(text.size() >> 20) + " MiB is more than a bundle may be (" +
                      std::to_string(kBundleLimit >> 20) + " MiB)");
  }
  json b;
  try {
    b = json::parse(text);
  } catch (const json::parse_error& e) {
    // A cut-off file fails at its end: say so, it is the common case.
    const bool atEnd = e.byte + 1 >= text.size();
    const size_t at = e.byte > 0 ? e.byte - 1 : 0;
    for (const char* word : {"NaN", "nan", "Infinity", "inf", "-Infinity", "-inf"}) {
      if (text.compare(at, std::strlen(word), word) == 0) {
        throw BundleError(what + ": an embedding value is " + word + " (not a finite number); nothing imported");
      }
    }
    throw BundleError(what + (atEnd ? ": the bundle is truncated (it ends before its last closing bracket)"
                                    : ": not a gallery bundle (not JSON: " + std::string(e.what()) + ")"));
  } catch (const json::exception& e) {
    // A number beyond a double's range.
    throw BundleError(what + ": a value is not finite or out of range (" + std::string(e.what()) + ")");
  }
  const auto bad = [&](const std::string& why) { return BundleError(what + ": " + why); };
  if (!b.is_object() || b.value("format", json()) != kFormat)
    throw bad("not a gallery bundle (no \"format\": \"zve-face gallery\")");
  if (!b.contains("version") || !b["version"].is_number_integer() || b["version"].get<long long>() != kVersion) {
    throw bad("a bundle of a version this program does not read (it reads version 1)");
  }
  Gallery g;
  const json& nets = b.value("networks", json());
  const auto sum = [&](const char* key) {
    if (!nets.is_object() || !nets.contains(key) || !nets[key].is_string() ||
        nets[key].get<std::string>().size() != 64) {
      throw bad(std::string("no SHA-256 of the ") + key + " file under \"networks\"");
    }
    return nets[key].get<std::string>();
  };
  g.embeddingSum = sum("embedding");
  g.weightSum = sum("fc_weight");
  g.biasSum = sum("fc_bias");
  if (!b.contains("crop") || !b["crop"].is_string() || (b["crop"] != "aligned" && b["crop"] != "square")) {
    throw bad("\"crop\" must be \"aligned\" or \"square\"");
  }
  g.crop = b["crop"].get<std::string>();
  if (!b.contains("people") || !b["people"].is_array()) throw bad("no \"people\" list");
  std::set<int> labels;
  for (const json& p : b["people"]) {
    if (!p.is_object()) throw bad("an entry of \"people\" is not an object");
    GalleryPerson person;
    if (!p.contains("label") || !p["label"].is_number_integer() || p["label"].get<long long>() < 0 ||
        p["label"].get<long long>() > zvehost::kMaxLabel) {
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
    if (!p.contains("embeddings") || !p["embeddings"].is_array() || p["embeddings"].empty()) {
      throw bad(who + " has no embeddings");
    }
    if (p["embeddings"].size() > kMaxEmbeddings) throw bad(who + " has more embeddings than an enrolment makes");
    for (const json& e : p["embeddings"]) {
      if (!e.is_array() || e.size() != 128) throw bad(who + ": an embedding is not 128 numbers");
      std::array<float, 128> values;
      for (size_t i = 0; i < 128; ++i) {
        // nlohmann parses NaN and infinity nowhere, but a number too large
        // for a float is as bad.
        if (!e[i].is_number()) throw bad(who + ": an embedding value is not a number (NaN or text)");
        const double v = e[i].get<double>();
        if (!std::isfinite(v) || std::fabs(v) > 1e6) throw bad(who + ": an embedding value is not finite");
        values[i] = static_cast<float>(v);
      }
      person.embeddings.push_back(values);
    }
    g.people.push_back(std::move(person));
  }
  std::sort(g.people.begin(), g.people.end(), [](const auto& a, const auto& c) { return a.label < c.label; });
  return g;
}

ImportResult importGallery(const Gallery& bundle, const ImportOptions& options) {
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

  zvehost::EnrolmentLock lock;
  std::vector<GalleryPerson> people = options.replace ? std::vector<GalleryPerson>() : folderPeople();
  const std::vector<GalleryPerson> before = folderPeople();
  ImportResult result;
  std::set<int> used;
  for (const GalleryPerson& p : people) used.insert(p.label);
  for (const GalleryPerson& p : bundle.people) used.insert(p.label);
  int next = used.empty() ? 0 : *used.rbegin() + 1;

  for (const GalleryPerson& incoming : bundle.people) {
    auto same = std::find_if(people.begin(), people.end(), [&](const auto& p) { return p.label == incoming.label; });
    if (same == people.end()) {
      people.push_back(incoming);
      continue;
    }
    if (same->name == incoming.name) {
      same->embeddings = incoming.embeddings;
      continue;
    }
    if (!options.newLabels) {
      throw LabelClash("label " + std::to_string(incoming.label) + " is '" + same->name + "' here and '" +
                       incoming.name + "' in the bundle; nothing imported (--new-labels gives '" + incoming.name +
                       "' a new label)");
    }
    GalleryPerson moved = incoming;
    if (next > zvehost::kMaxLabel)
      throw BundleError("no free label is left for '" + incoming.name + "'; nothing imported");
    moved.label = next++;
    result.relabelled.emplace_back(incoming.label, moved.label);
    people.push_back(std::move(moved));
  }
  std::sort(people.begin(), people.end(), [](const auto& a, const auto& c) { return a.label < c.label; });

  for (const GalleryPerson& p : people) {
    auto old = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.label == p.label; });
    if (old == before.end()) {
      ++result.added;
    } else if (old->name != p.name || old->embeddings != p.embeddings) {
      ++result.updated;
    }
  }
  for (const GalleryPerson& b : before) {
    if (std::none_of(people.begin(), people.end(), [&](const auto& p) { return p.label == b.label; })) ++result.removed;
  }
  result.people = static_cast<int>(people.size());
  result.changed = result.added + result.updated + result.removed > 0;
  if (!result.changed) return result;

  // One change of the folder: the feature file, the model trained once on
  // every record, then the names; rolled back whole if any step fails (or,
  // after a crash, by whoever takes the lock next).
  std::string features;
  zvehost::Names names;
  for (const GalleryPerson& p : people) {
    names.emplace_back(p.label, p.name);
    for (const auto& e : p.embeddings) features += featureLine(p.label, e);
  }
  zvehost::FolderChange change(lock, "import of a gallery bundle (" + std::to_string(bundle.people.size()) +
                                         (bundle.people.size() == 1 ? " person)" : " people)"));
  zvehost::replaceFile(zvehost::kFeatureFile, features);
  zvehost::retrainModel();
  zvehost::writeNames(names);
  change.commit();
  return result;
}

}  // namespace zvesite
