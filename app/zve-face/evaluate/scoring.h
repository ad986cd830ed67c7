// The figures of zve-face evaluate, from its decisions alone (no networks):
// counts at an operating point, error-rate curves, the share of known faces
// named at a fixed false-accept rate, and the operating point it proposes.
#ifndef ZVE_FACE_CLI_SCORING_H
#define ZVE_FACE_CLI_SCORING_H

#include <string>
#include <vector>

#include "host/recognition.h"

namespace zvecli {

// One face identified in one evaluation run.
struct Trial {
  int truth = -1;         // the person's label; -1 for a stranger
  bool enrolled = false;  // truth is one of the people enrolled in this run
  std::string problem;    // quality problem ("too small"...); such a face is never named
  int label = -1;         // the classifier's label
  double probability = 0.0;
  double similarity = -1.0;  // to the classifier's label
  double genuine = -1.0;     // to the person's own enrolled embeddings (enrolled only)
  double impostor = -1.0;    // highest similarity to any enrolled person but the face's own
  double rival = -1.0;       // highest similarity to an enrolled person other than label
};

struct Counts {
  int probes = 0;  // faces of enrolled people
  int namedRight = 0;
  int namedWrong = 0;
  int missed = 0;     // unknown or too poor
  int strangers = 0;  // faces of people not enrolled in the run
  int strangersNamed = 0;
};

// What the decision does with the trials at thresholds t.
Counts countAt(const std::vector<Trial>& trials, const zvehost::DecisionThresholds& t);

// Named only when the face is good enough and the thresholds are met.
bool namedAt(const Trial& trial, const zvehost::DecisionThresholds& t);

// False-accept rate (strangers named / strangers) and false-reject rate
// (enrolled faces not named right / enrolled faces); 0 for an empty group.
double falseAcceptRate(const Counts& c);
double falseRejectRate(const Counts& c);

struct CurvePoint {
  double similarity;
  double falseAccept;
  double falseReject;
};
// The rates as the similarity threshold runs over every score in the
// trials (probability threshold kept), lowest threshold first.
std::vector<CurvePoint> errorCurve(const std::vector<Trial>& trials, const zvehost::DecisionThresholds& t);

// The one-to-many view: the similarity threshold that accepts at most a
// share far of the impostor scores (each enrolled face's highest score for
// another person, each stranger's highest score), and the share of enrolled
// faces whose own score clears it and are named right. impostors is the
// number of impostor scores; the share is meaningful only when it is at
// least 1 / far.
struct RateAtFalseAccept {
  double threshold = 0.0;
  double shareNamed = 0.0;
  int impostors = 0;
};
RateAtFalseAccept shareNamedAtFalseAccept(const std::vector<Trial>& trials, double far);

// The proposed similarity threshold, over every run, among faces that clear
// the probability and margin thresholds: halfway between the highest
// stranger score and the lowest score of an enrolled face given its own
// label when the two groups are apart, else the next hundredth above the
// highest stranger (no stranger named, whatever that costs). Rounded to
// hundredths; the default's similarity when there is no stranger at all.
double proposedSimilarity(const std::vector<std::vector<Trial>>& runs, const zvehost::DecisionThresholds& t);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_SCORING_H
