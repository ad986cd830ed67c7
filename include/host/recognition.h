// Who a face is: the library's classifier gives the most probable enrolled
// label, and the host decides whether the face is that person or a stranger
// (the open-set decision).
#ifndef ZVE_FACE_HOST_RECOGNITION_H
#define ZVE_FACE_HOST_RECOGNITION_H

#include <map>
#include <string>
#include <vector>

#include "host/embedder.h"
#include "host/people.h"
#include "host/quality.h"
#include "host/thresholds.h"

namespace zvehost {

struct Identity {
  int label = -1;    // the classifier's label; -1 when nobody is enrolled
  std::string name;  // its name ("label N" without a names entry), "" for -1
  double probability = 0.0;
  double similarity = 0.0;  // in [-1, 1]
  bool known = false;       // named as that person
  int rivalLabel = -1;      // the other enrolled person nearest by similarity, -1 when none
  double rival = -1.0;      // the probe's best similarity to rivalLabel
  std::string quality;      // "too small" / "too blurred": not judged (label -1); "" otherwise
  int rejectedLabel = -1;   // the classifier's label, refused by one of its rejections (host/visitors.h)
};

// The rule of DecisionThresholds on scores alone (rival -1: nobody else enrolled).
bool isKnown(double probability, double similarity, double rival, const DecisionThresholds& t);

// Cosine similarity of two embeddings (0 when either is all zeros).
double cosineSimilarity(const Embedding& a, const Embedding& b);

// Best cosine similarity of a probe to one enrolled label's embeddings.
struct LabelScore {
  int label = -1;
  double similarity = -1.0;
};

class Recogniser {
 public:
  // Loads the working folder's model (when there is one: a folder where
  // nobody is enrolled yet gives a recogniser that is not ready), its
  // enrolled embeddings and names. Throws HostError for a model file the
  // library could not use.
  // Without thresholds: the working folder's saved ones, else the defaults.
  explicit Recogniser(DecisionThresholds thresholds = workingThresholds());

  // Reads the model, the enrolled embeddings and the names again, after an
  // enrolment or a removal.
  void reload();

  // A model with at least one person is loaded.
  bool ready() const { return classes_ > 0; }
  int classes() const { return classes_; }
  const Names& names() const { return names_; }
  const DecisionThresholds& thresholds() const { return thresholds_; }
  void setThresholds(const DecisionThresholds& t) { thresholds_ = t; }

  // The decision for one face; label -1 when not ready.
  Identity identify(const Embedding& embedding) const;

  // The probe's best similarity to every enrolled label, highest first (the
  // one-to-many view: the first entry of another label is the highest
  // impostor score). Does not call the classifier.
  std::vector<LabelScore> similarities(const Embedding& embedding) const;

 private:
  DecisionThresholds thresholds_;
  int classes_ = 0;
  Names names_;
  std::map<int, std::vector<Embedding>> gallery_;     // unit-length enrolled embeddings by label
  std::map<int, std::vector<Embedding>> rejections_;  // "not this person" embeddings by label
};

// One detected face from picture to decision, its quality measured already
// (measureFace): a face too poor to judge by limits (qualityProblem) is not
// embedded and comes back with label -1 and its quality set; any other is
// cropped, embedded and identified.
Identity identifyFace(const Recogniser& recogniser, Embedder& embedder, const cv::Mat& picture, const Face& face,
                      CropMode mode, const FaceQuality& quality, const QualityLimits& limits);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_RECOGNITION_H
