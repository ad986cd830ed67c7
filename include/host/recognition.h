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

namespace zvehost {

// A face is named only when every score clears its threshold.
struct DecisionThresholds {
  double probability = 0.55;  // classifier probability of the label
  double similarity = -1.0;   // cosine similarity to the label's nearest enrolled embedding
};

struct Identity {
  int label = -1;           // the classifier's label; -1 when nobody is enrolled
  std::string name;         // its name ("label N" without a names entry), "" for -1
  double probability = 0.0;
  double similarity = 0.0;  // in [-1, 1]
  bool known = false;       // named as that person
};

// The decision on scores alone.
bool isKnown(double probability, double similarity, const DecisionThresholds& t);

// Cosine similarity of two embeddings (0 when either is all zeros).
double cosineSimilarity(const Embedding& a, const Embedding& b);

class Recogniser {
 public:
  // Loads the working folder's model (when there is one: a folder where
  // nobody is enrolled yet gives a recogniser that is not ready), its
  // enrolled embeddings and names. Throws HostError for a model file the
  // library could not use.
  explicit Recogniser(DecisionThresholds thresholds = {});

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

 private:
  DecisionThresholds thresholds_;
  int classes_ = 0;
  Names names_;
  std::map<int, std::vector<Embedding>> gallery_;  // unit-length enrolled embeddings by label
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_RECOGNITION_H
