/*
 * Turns trials into decisions, counts and error rates. namedAt makes the single yes-or-no
 * decision, countAt tallies it over a run, and errorCurve repeats that tally at each threshold
 * that could matter. shareNamedAtFalseAccept works apart from them, on the genuine and impostor
 * scores alone.
 */
#include "evaluate/scoring.h"

#include <algorithm>
#include <cmath>

namespace zvecli {

using zvehost::DecisionThresholds;

bool namedAt(const Trial& trial, const DecisionThresholds& t) {
  return trial.problem.empty() && trial.label >= 0 &&
         zvehost::isKnown(trial.probability, trial.similarity, trial.rival, t);
}

// Faces with a problem still count as probes or strangers, so they weigh on the rates.
Counts countAt(const std::vector<Trial>& trials, const DecisionThresholds& t) {
  Counts c;
  for (const Trial& trial : trials) {
    const bool named = namedAt(trial, t);
    if (trial.enrolled) {
      ++c.probes;
      if (!named) {
        ++c.missed;
      } else if (trial.label == trial.truth) {
        ++c.namedRight;
      } else {
        ++c.namedWrong;
      }
    } else {
      ++c.strangers;
      if (named) ++c.strangersNamed;
    }
  }
  return c;
}

double falseAcceptRate(const Counts& c) {
  return c.strangers ? static_cast<double>(c.strangersNamed) / c.strangers : 0.0;
}

// A wrong name is a reject too: 10 probes with 7 right, 1 wrong and 2 missed give 0.3.
double falseRejectRate(const Counts& c) {
  return c.probes ? static_cast<double>(c.probes - c.namedRight) / c.probes : 0.0;
}

std::vector<CurvePoint> errorCurve(const std::vector<Trial>& trials, const DecisionThresholds& t) {
  std::vector<double> levels = {-1.0};
  for (const Trial& trial : trials) levels.push_back(trial.similarity);
  // Just above the highest possible score, so the curve ends where nobody is named.
  levels.push_back(1.0 + 1e-9);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  std::vector<CurvePoint> curve;
  curve.reserve(levels.size());
  for (double s : levels) {
    DecisionThresholds at = t;
    at.similarity = s;
    const Counts c = countAt(trials, at);
    curve.push_back({s, falseAcceptRate(c), falseRejectRate(c)});
  }
  return curve;
}

RateAtFalseAccept shareNamedAtFalseAccept(const std::vector<Trial>& trials, double far) {
  RateAtFalseAccept r;
  std::vector<double> impostors;
  int enrolled = 0;
  for (const Trial& trial : trials) {
    if (!trial.problem.empty()) continue;
    if (trial.enrolled) ++enrolled;
    if (trial.impostor > -1.0) impostors.push_back(trial.impostor);
  }
  r.impostors = static_cast<int>(impostors.size());
  if (impostors.empty() || enrolled == 0) return r;
  std::sort(impostors.begin(), impostors.end(), std::greater<double>());
  // Accepting scores >= threshold lets through the impostors above it: the
  // threshold sits just above the (allowed + 1)-th highest one.
  const size_t allowed = static_cast<size_t>(std::floor(far * impostors.size()));
  // At 1e-2, 250 impostors allow floor(2.5) = 2, so the threshold is the next double above the
  // third highest score, and ties with that score are shut out.
  r.threshold = allowed < impostors.size() ? std::nextafter(impostors[allowed], 2.0) : -1.0;
  int named = 0;
  for (const Trial& trial : trials) {
    if (trial.enrolled && trial.problem.empty() && trial.label == trial.truth && trial.genuine >= r.threshold) {
      ++named;
    }
  }
  r.shareNamed = static_cast<double>(named) / enrolled;
  return r;
}

// Looks at the faces named with the similarity test opened. If no stranger is among them, the
// given threshold stands. Strangers up to 0.40 and right names from 0.52 give the midpoint, 0.46;
// if they overlap, a top stranger of 0.437 gives 0.44.
double proposedSimilarity(const std::vector<std::vector<Trial>>& runs, const DecisionThresholds& t) {
  DecisionThresholds open = t;
  open.similarity = -1.0;
  double stranger = -2.0, genuine = 2.0;
  for (const auto& trials : runs) {
    for (const Trial& trial : trials) {
      if (!namedAt(trial, open)) continue;
      if (!trial.enrolled) {
        stranger = std::max(stranger, trial.similarity);
      } else if (trial.label == trial.truth) {
        genuine = std::min(genuine, trial.similarity);
      }
    }
  }
  if (stranger < -1.0) return t.similarity;
  const double s = genuine > stranger && genuine <= 1.0 ? std::round((stranger + genuine) * 50.0) / 100.0
                                                        : std::floor(stranger * 100.0 + 1e-9) / 100.0 + 0.01;
  return std::clamp(s, -1.0, 1.0);
}

}  // namespace zvecli
