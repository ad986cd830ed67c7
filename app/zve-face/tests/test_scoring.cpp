// The figures of zve-face evaluate on hand-made decisions.
#include <gtest/gtest.h>

#include "evaluate/scoring.h"

using namespace zvecli;
using zvehost::DecisionThresholds;

namespace {

Trial known(int truth, int label, double similarity, double rival = -1.0) {
  Trial t;
  t.truth = truth;
  t.enrolled = true;
  t.label = label;
  t.probability = 0.9;
  t.similarity = similarity;
  t.genuine = label == truth ? similarity : 0.2;
  t.impostor = label == truth ? rival : similarity;
  t.rival = rival;
  return t;
}

Trial stranger(double similarity, double rival = -1.0) {
  Trial t;
  t.label = 0;
  t.probability = 0.9;
  t.similarity = similarity;
  t.impostor = similarity;
  t.rival = rival;
  return t;
}

DecisionThresholds at(double similarity, double margin = 0.05) {
  DecisionThresholds t;
  t.probability = 0.5;
  t.similarity = similarity;
  t.margin = margin;
  return t;
}

TEST(Scoring, CountsEveryOutcome) {
  Trial poor = known(1, 1, 0.95);
  poor.problem = "too small";
  const std::vector<Trial> trials = {
      known(1, 1, 0.8),        // named right
      known(1, 2, 0.8),        // named wrong
      known(2, 2, 0.5),        // missed: below the similarity
      known(2, 2, 0.9, 0.88),  // missed: a rival too close
      poor,                    // missed: too poor to judge
      stranger(0.7),           // stranger named
      stranger(0.4),           // stranger unknown
  };
  const Counts c = countAt(trials, at(0.6));
  EXPECT_EQ(c.probes, 5);
  EXPECT_EQ(c.namedRight, 1);
  EXPECT_EQ(c.namedWrong, 1);
  EXPECT_EQ(c.missed, 3);
  EXPECT_EQ(c.strangers, 2);
  EXPECT_EQ(c.strangersNamed, 1);
  EXPECT_DOUBLE_EQ(falseAcceptRate(c), 0.5);
  EXPECT_DOUBLE_EQ(falseRejectRate(c), 0.8);
  // Exactly at the threshold is named.
  EXPECT_EQ(countAt(trials, at(0.7)).strangersNamed, 1);
  EXPECT_EQ(countAt(trials, at(std::nextafter(0.7, 1.0))).strangersNamed, 0);
}

TEST(Scoring, ErrorCurveRunsFromAcceptAllToRejectAll) {
  const std::vector<Trial> trials = {known(1, 1, 0.8), known(1, 1, 0.6), stranger(0.7), stranger(0.3)};
  const auto curve = errorCurve(trials, at(0.0, 0.0));
  ASSERT_GE(curve.size(), 3u);
  EXPECT_DOUBLE_EQ(curve.front().falseAccept, 1.0);
  EXPECT_DOUBLE_EQ(curve.front().falseReject, 0.0);
  EXPECT_DOUBLE_EQ(curve.back().falseAccept, 0.0);
  EXPECT_DOUBLE_EQ(curve.back().falseReject, 1.0);
  for (size_t i = 1; i < curve.size(); ++i) {
    EXPECT_LE(curve[i].falseAccept, curve[i - 1].falseAccept);
    EXPECT_GE(curve[i].falseReject, curve[i - 1].falseReject);
  }
}

TEST(Scoring, ProposedThresholdSitsInTheGapOrAboveEveryStranger) {
  // Apart: halfway between the highest stranger (0.41) and the lowest known
  // face named right (0.67); a face given the wrong label does not count.
  const std::vector<std::vector<Trial>> apart = {{known(1, 1, 0.67), known(1, 2, 0.3), stranger(0.41)},
                                                 {known(1, 1, 0.9), stranger(0.2)}};
  EXPECT_DOUBLE_EQ(proposedSimilarity(apart, at(0.0)), 0.54);
  // Overlapping: above the highest stranger, whatever it costs.
  const std::vector<std::vector<Trial>> overlap = {{known(1, 1, 0.5), stranger(0.613)}};
  EXPECT_DOUBLE_EQ(proposedSimilarity(overlap, at(0.0)), 0.62);
  // A stranger the margin already rejects does not move it.
  const std::vector<std::vector<Trial>> ruled = {{known(1, 1, 0.8), stranger(0.75, 0.74), stranger(0.3)}};
  EXPECT_DOUBLE_EQ(proposedSimilarity(ruled, at(0.0)), 0.55);
  // No stranger at all: the thresholds' own similarity.
  EXPECT_DOUBLE_EQ(proposedSimilarity({{known(1, 1, 0.8)}}, at(0.42)), 0.42);
}

TEST(Scoring, ShareNamedAtAFalseAcceptRate) {
  // 100 impostor scores 0.00 .. 0.99; at 1e-2 one may pass, so the
  // threshold lies just above the second highest (0.98).
  std::vector<Trial> trials;
  for (int i = 0; i < 100; ++i) trials.push_back(stranger(i / 100.0));
  trials.push_back(known(1, 1, 0.985));
  trials.push_back(known(1, 1, 0.97));
  const RateAtFalseAccept r = shareNamedAtFalseAccept(trials, 1e-2);
  EXPECT_EQ(r.impostors, 100);
  EXPECT_GT(r.threshold, 0.98);
  EXPECT_LT(r.threshold, 0.981);
  EXPECT_DOUBLE_EQ(r.shareNamed, 0.5);
}

}  // namespace
