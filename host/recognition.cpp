#include "host/recognition.h"

#include <cmath>
#include <fstream>

#include "host/files.h"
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

}  // namespace

bool isKnown(double probability, double similarity, const DecisionThresholds& t) {
  return probability >= t.probability && similarity >= t.similarity;
}

double cosineSimilarity(const Embedding& a, const Embedding& b) { return dot(normalised(a), normalised(b)); }

Recogniser::Recogniser(DecisionThresholds thresholds) : thresholds_(thresholds) { reload(); }

void Recogniser::reload() {
  classes_ = 0;
  gallery_.clear();
  names_ = readNames();
  if (!modelUsable()) return;
  if (svm_zve_init() != 0 || nClass <= 0) return;
  classes_ = nClass;
  int classCount = 0;
  for (const faceVec_t& record : readEmbVecs(kFeatureFile, classCount)) {
    Embedding e;
    std::copy(record.feature, record.feature + 128, e.begin());
    gallery_[record.label].push_back(normalised(e));
  }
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
  const Embedding unit = normalised(embedding);
  double best = -1.0;
  const auto found = gallery_.find(label);
  if (found != gallery_.end()) {
    for (const Embedding& e : found->second) best = std::max(best, dot(unit, e));
  }
  id.similarity = best;
  id.known = isKnown(id.probability, id.similarity, thresholds_);
  return id;
}

}  // namespace zvehost
