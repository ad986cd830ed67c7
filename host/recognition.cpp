#include "host/recognition.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "host/files.h"
#include "host/folder.h"
#include "host/visitors.h"
#include "lightened_zve.h"

namespace zvehost {

namespace {

// Unit length; all zeros stays all zeros.
Embedding normalised(const Embedding& e) {
  double sum = 0;
  for (float x : e) sum += static_cast<double>(x) * x;
  Embedding out = e;
  if (!(sum > 0) || !std::isfinite(sum)) return Embedding{};
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : out) x = static_cast<float>(x * inv);
  return out;
}

double dot(const Embedding& a, const Embedding& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// The gallery scan's inner product: eight independent single-precision
// sums, which the compiler turns into vector code (one long chain of
// double additions made the scan of 200 people cost 4 % of an embedding).
// Within 1e-6 of dot for unit vectors.
double scanDot(const Embedding& a, const Embedding& b) {
  float part[8] = {};
  for (size_t i = 0; i < a.size(); i += 8) {
    for (size_t k = 0; k < 8; ++k) part[k] += a[i + k] * b[i + k];
  }
  return (static_cast<double>(part[0]) + part[1] + part[2] + part[3]) +
         (static_cast<double>(part[4]) + part[5] + part[6] + part[7]);
}

double bestOf(const Embedding& unit, const std::vector<Embedding>& embeddings) {
  double best = -1.0;
  for (const Embedding& e : embeddings) best = std::max(best, scanDot(unit, e));
  return std::min(best, 1.0);
}

// svm_zve_init ends the process on a missing model or one without
// probability information: both are checked first.
bool modelUsable() {
  std::ifstream model(kSvmModel);
  if (!model) return false;
  std::string line;
  while (std::getline(model, line)) {
    if (line.rfind("probA", 0) == 0) return true;
    if (line == "SV") break;
  }
  throw HostError(std::string(kSvmModel) + " has no probability information; enrol again");
}

// "Not this person": a label is refused when the probe is more similar to
// one of its rejections than to its own enrolled faces. The decision then
// goes to the nearest label not refused, against the next one not refused,
// or to unknown. The classifier's probability was the refused label's: a
// fallback is named only when no probability threshold is set.
void refuseRejected(Identity& id, const Embedding& unit, const std::map<int, std::vector<Embedding>>& gallery,
                    const std::map<int, std::vector<Embedding>>& rejections, const Names& names,
                    const DecisionThresholds& t) {
  auto refused = [&](int label, double own) {
    const auto r = rejections.find(label);
    return r != rejections.end() && bestOf(unit, r->second) > own;
  };
  if (!refused(id.label, id.similarity)) return;
  id.rejectedLabel = id.label;
  std::vector<LabelScore> open;
  for (const auto& [label, embeddings] : gallery) {
    const double best = bestOf(unit, embeddings);
    if (!refused(label, best)) open.push_back({label, best});
  }
  std::sort(open.begin(), open.end(),
            [](const LabelScore& a, const LabelScore& b) { return a.similarity > b.similarity; });
  id.known = false;
  id.probability = 0.0;
  if (open.empty()) return;
  id.label = open[0].label;
  id.name = nameOf(names, id.label);
  id.similarity = open[0].similarity;
  id.rivalLabel = open.size() > 1 ? open[1].label : -1;
  id.rival = open.size() > 1 ? open[1].similarity : -1.0;
  id.known = t.probability <= 0.0 && isKnown(1.0, id.similarity, id.rival, t);
}

}  // namespace

bool isKnown(double probability, double similarity, double rival, const DecisionThresholds& t) {
  return probability >= t.probability && similarity >= t.similarity && similarity - rival >= t.margin;
}

double cosineSimilarity(const Embedding& a, const Embedding& b) { return dot(normalised(a), normalised(b)); }

Recogniser::Recogniser(DecisionThresholds thresholds) : thresholds_(thresholds) { reload(); }

void Recogniser::reload() {
  classes_ = 0;
  gallery_.clear();
  rejections_.clear();
  // Under the lock: never a change half made by another process.
  const EnrolmentLock lock(EnrolmentLock::Use::kRead);
  names_ = readNames();
  if (!modelUsable()) return;
  if (svm_zve_init() != 0 || nClass <= 0) return;
  classes_ = nClass;
  int classCount = 0;
  std::map<int, uint32_t> signatures;
  for (const faceVec_t& record : readEmbVecs(kFeatureFile, classCount)) {
    Embedding e;
    std::copy(record.feature, record.feature + 128, e.begin());
    gallery_[record.label].push_back(normalised(e));
    signatures.emplace(record.label, personSignature(record.feature));
  }
  rejections_ = readRejections(signatures);
}

Identity Recogniser::identify(const Embedding& embedding) const {
  Identity id;
  if (!ready()) return id;
  Embedding probe = embedding;
  int label = -1;
  double probability = 0.0;
  if (svm_zve_main(probe.data(), &label, &probability) != 0) return id;
  id.label = label;
  id.name = nameOf(names_, label);
  id.probability = probability;
  // One pass over the gallery: the label's own best score and the best
  // score of anyone else (20 x 128 multiply-adds per enrolled person).
  const Embedding unit = normalised(embedding);
  id.similarity = -1.0;
  for (const auto& [enrolled, embeddings] : gallery_) {
    const double best = bestOf(unit, embeddings);
    if (enrolled == label) {
      id.similarity = best;
    } else if (best > id.rival || id.rivalLabel < 0) {
      id.rival = best;
      id.rivalLabel = enrolled;
    }
  }
  id.known = isKnown(id.probability, id.similarity, id.rival, thresholds_);
  if (!rejections_.empty()) refuseRejected(id, unit, gallery_, rejections_, names_, thresholds_);
  return id;
}

std::vector<LabelScore> Recogniser::similarities(const Embedding& embedding) const {
  const Embedding unit = normalised(embedding);
  std::vector<LabelScore> scores;
  scores.reserve(gallery_.size());
  for (const auto& [label, embeddings] : gallery_) {
    LabelScore s;
    s.label = label;
    s.similarity = bestOf(unit, embeddings);
    scores.push_back(s);
  }
  std::sort(scores.begin(), scores.end(),
            [](const LabelScore& a, const LabelScore& b) { return a.similarity > b.similarity; });
  return scores;
}

Identity identifyFace(const Recogniser& recogniser, Embedder& embedder, const cv::Mat& picture, const Face& face,
                      CropMode mode, const FaceQuality& quality, const QualityLimits& limits) {
  const std::string problem = qualityProblem(quality, limits);
  if (!problem.empty()) {
    Identity poor;
    poor.quality = problem;
    return poor;
  }
  return recogniser.identify(embedder.embed(picture, face, mode));
}

}  // namespace zvehost
