#include "evaluate/report.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "base/options.h"
#include "output/face_json.h"

using namespace zvehost;

namespace zvecli {

namespace {

constexpr int kPlotHeight = 560, kPlotTop = 50, kPlotBottom = 60;
const cv::Scalar kInk(40, 40, 40);

std::string fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string outcome(const Trial& t, bool named) {
  if (!t.problem.empty()) return t.enrolled ? "missed (" + t.problem + ")" : "stranger " + t.problem;
  if (t.enrolled) return !named ? "missed" : (t.label == t.truth ? "named right" : "named wrong");
  return named ? "stranger named" : "stranger unknown";
}

void printRow(const std::string& what, int people, const DecisionThresholds& t, const Counts& c) {
  std::cout << std::left << std::setw(10) << what << std::right << std::setw(6) << people << std::setw(8)
            << fixed(t.probability, 2) << std::setw(8) << (t.similarity > -1 ? fixed(t.similarity, 2) : "-")
            << std::setw(8) << (std::to_string(c.namedRight) + "/" + std::to_string(c.probes)) << std::setw(7)
            << c.namedWrong << std::setw(7) << c.missed << std::setw(9)
            << (std::to_string(c.strangersNamed) + "/" + std::to_string(c.strangers)) << std::setw(8)
            << fixed(falseAcceptRate(c), 3) << std::setw(8) << fixed(falseRejectRate(c), 3) << "\n";
}

// False accepts against false rejects for every run as the similarity
// threshold runs over the scores, the chosen point circled.
cv::Mat errorCurves(const std::vector<Run>& runs, const DecisionThresholds& chosen, const std::string& title) {
  const int w = 720, h = kPlotHeight, left = 70, right = 30, top = kPlotTop, bottom = kPlotBottom;
  cv::Mat plot(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
  auto at = [&](double far, double frr) {
    return cv::Point(left + static_cast<int>(std::lround(far * (w - left - right))),
                     h - bottom - static_cast<int>(std::lround(frr * (h - top - bottom))));
  };
  const cv::Scalar grid(225, 225, 225), ink = kInk;
  for (int k = 0; k <= 10; ++k) {
    cv::line(plot, at(k / 10.0, 0), at(k / 10.0, 1), grid, 1);
    cv::line(plot, at(0, k / 10.0), at(1, k / 10.0), grid, 1);
    if (k % 2 == 0) {
      cv::putText(plot, fixed(k / 10.0, 1), at(k / 10.0, 0) + cv::Point(-12, 20), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink,
                  1, cv::LINE_AA);
      cv::putText(plot, fixed(k / 10.0, 1), at(0, k / 10.0) + cv::Point(-40, 5), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1,
                  cv::LINE_AA);
    }
  }
  cv::rectangle(plot, at(0, 1), at(1, 0), ink, 1);
  cv::putText(plot, "false accepts (share of strangers named)", cv::Point(left + 120, h - 15), cv::FONT_HERSHEY_SIMPLEX,
              0.55, ink, 1, cv::LINE_AA);
  cv::putText(plot, "false rejects (share of known faces not named right)", cv::Point(8, top - 12),
              cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);
  cv::putText(plot, title, cv::Point(left + 200, top - 30), cv::FONT_HERSHEY_SIMPLEX, 0.55, ink, 1, cv::LINE_AA);
  const cv::Scalar colours[] = {{200, 80, 0}, {0, 140, 255}, {0, 160, 0}, {180, 0, 180}, {0, 0, 200}, {120, 120, 0}};
  for (size_t r = 0; r < runs.size(); ++r) {
    const cv::Scalar colour = colours[r % 6];
    const auto curve = errorCurve(runs[r].trials, chosen);
    std::vector<cv::Point> points;
    for (const CurvePoint& p : curve) points.push_back(at(p.falseAccept, p.falseReject));
    cv::polylines(plot, points, false, colour, 2, cv::LINE_AA);
    const Counts c = countAt(runs[r].trials, chosen);
    cv::circle(plot, at(falseAcceptRate(c), falseRejectRate(c)), 7, colour, 2, cv::LINE_AA);
    const cv::Point key(w - right - 230, top + 20 + 22 * static_cast<int>(r));
    cv::line(plot, key, key + cv::Point(25, 0), colour, 2);
    cv::putText(plot, std::to_string(runs[r].people) + (runs[r].people == 1 ? " person" : " people") + " enrolled",
                key + cv::Point(32, 5), cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);
  }
  const cv::Point key(w - right - 230, top + 20 + 22 * static_cast<int>(runs.size()));
  cv::circle(plot, key + cv::Point(12, 0), 7, ink, 2, cv::LINE_AA);
  cv::putText(plot, "chosen: similarity >= " + fixed(chosen.similarity, 2), key + cv::Point(32, 5),
              cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1, cv::LINE_AA);

  return plot;
}

// The scores of the run with the most people: how far the known faces
// (their own label) and the strangers lie from the threshold.
cv::Mat scoreHistogram(const std::vector<Run>& runs, const DecisionThresholds& chosen) {
  const int hw = 560, h = kPlotHeight, top = kPlotTop, bottom = kPlotBottom;
  const cv::Scalar ink = kInk;
  cv::Mat hist(h, hw, CV_8UC3, cv::Scalar(255, 255, 255));
  const Run& last = runs.back();
  constexpr int kBins = 40;  // similarity -1 .. 1 in steps of 0.05
  std::vector<int> known(kBins, 0), strangers(kBins, 0);
  for (const Trial& t : last.trials) {
    if (!t.problem.empty() || t.label < 0) continue;
    const int bin = std::clamp(static_cast<int>(std::floor((t.similarity + 1.0) / 2.0 * kBins)), 0, kBins - 1);
    if (!t.enrolled) {
      ++strangers[static_cast<size_t>(bin)];
    } else if (t.label == t.truth) {
      ++known[static_cast<size_t>(bin)];
    }
  }
  const int most = std::max(1, std::max(*std::max_element(known.begin(), known.end()),
                                        *std::max_element(strangers.begin(), strangers.end())));
  const int hl = 50, hr = 20;
  auto hx = [&](double sim) { return hl + static_cast<int>(std::lround((sim + 1.0) / 2.0 * (hw - hl - hr))); };
  auto hy = [&](double count) { return h - bottom - static_cast<int>(std::lround(count / most * (h - top - bottom))); };
  cv::rectangle(hist, cv::Point(hl, top), cv::Point(hw - hr, h - bottom), ink, 1);
  for (int k = 0; k < kBins; ++k) {
    const double lo = -1.0 + 2.0 * k / kBins, hi = -1.0 + 2.0 * (k + 1) / kBins;
    if (strangers[static_cast<size_t>(k)]) {
      cv::rectangle(hist, cv::Point(hx(lo) + 1, hy(strangers[static_cast<size_t>(k)])), cv::Point(hx(hi) - 1, hy(0)),
                    cv::Scalar(0, 140, 255), cv::FILLED);
    }
    if (known[static_cast<size_t>(k)]) {
      cv::rectangle(hist, cv::Point(hx(lo) + 3, hy(known[static_cast<size_t>(k)])), cv::Point(hx(hi) - 3, hy(0)),
                    cv::Scalar(0, 170, 0), 2);
    }
  }
  for (double v : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    cv::putText(hist, fixed(v, 1), cv::Point(hx(v) - 14, h - bottom + 20), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1,
                cv::LINE_AA);
  }
  cv::line(hist, cv::Point(hx(chosen.similarity), top), cv::Point(hx(chosen.similarity), h - bottom), ink, 2);
  cv::putText(hist, "similarity to the label's enrolled faces", cv::Point(hl + 60, h - 15), cv::FONT_HERSHEY_SIMPLEX,
              0.55, ink, 1, cv::LINE_AA);
  cv::putText(hist, std::to_string(last.people) + " enrolled: known faces (green outline), strangers (orange)",
              cv::Point(hl - 20, top - 12), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1, cv::LINE_AA);
  cv::putText(hist, "max " + std::to_string(most) + " faces", cv::Point(hl + 5, top + 18), cv::FONT_HERSHEY_SIMPLEX,
              0.45, ink, 1, cv::LINE_AA);
  return hist;
}

}  // namespace

void printTable(const ReportHead& head, const std::vector<Run>& runs) {
  std::cout << "evaluation of " << head.set << " (" << cropName(head.crop) << " crops): " << head.people << " people, "
            << head.faces << " faces\n";
  std::cout << std::left << std::setw(10) << "point" << std::right << std::setw(6) << "people" << std::setw(8)
            << "p >=" << std::setw(8) << "s >=" << std::setw(8) << "right" << std::setw(7) << "wrong" << std::setw(7)
            << "missed" << std::setw(9) << "str.named" << std::setw(8) << "FAR" << std::setw(8) << "FRR"
            << "\n";
  // The classifier's probability alone, as zve-face decided before the
  // similarity was used, then similarities around the chosen one.
  DecisionThresholds probabilityOnly;
  probabilityOnly.probability = 0.55;
  probabilityOnly.similarity = -1.0;
  probabilityOnly.margin = 0.0;
  for (const Run& r : runs) {
    printRow("p only", r.people, probabilityOnly, countAt(r.trials, probabilityOnly));
    if (head.base.similarity != head.chosen.similarity)
      printRow("in force", r.people, head.base, countAt(r.trials, head.base));
    const DecisionThresholds& chosen = head.chosen;
    for (double s :
         {chosen.similarity - 0.1, chosen.similarity - 0.05, chosen.similarity + 0.05, chosen.similarity + 0.1}) {
      DecisionThresholds t = chosen;
      t.similarity = s;
      printRow("", r.people, t, countAt(r.trials, t));
    }
    printRow("chosen", r.people, chosen, countAt(r.trials, chosen));
  }
}

void printOneToMany(const std::vector<Run>& runs) {
  std::cout << "one-to-many (each face against the whole gallery, highest impostor score):\n";
  std::vector<Trial> pooled;
  for (const Run& r : runs) pooled.insert(pooled.end(), r.trials.begin(), r.trials.end());
  for (double far : {1e-2, 1e-3}) {
    for (size_t r = 0; r <= runs.size(); ++r) {
      const std::vector<Trial>& trials = r < runs.size() ? runs[r].trials : pooled;
      const RateAtFalseAccept rate = shareNamedAtFalseAccept(trials, far);
      std::cout << "  FAR " << (far == 1e-2 ? "1e-2" : "1e-3") << ", "
                << (r < runs.size() ? std::to_string(runs[r].people) + (runs[r].people == 1 ? " person" : " people")
                                    : std::string("all runs pooled"))
                << ": ";
      if (rate.impostors * far < 1.0) {
        std::cout << rate.impostors << " impostor scores, too few to measure\n";
      } else {
        std::cout << fixed(100 * rate.shareNamed, 1)
                  << " % of known faces named (similarity >= " << fixed(rate.threshold, 3) << ", " << rate.impostors
                  << " impostor scores)\n";
      }
    }
  }
}

std::string decisionsJson(const ReportHead& head, const std::vector<Run>& runs) {
  const DecisionThresholds& chosen = head.chosen;
  std::ostringstream json;
  json << std::fixed << std::setprecision(4);
  json << "{\n  \"set\": " << zveout::quoted(head.set) << ",\n  \"crop\": \"" << cropName(head.crop)
       << "\",\n  \"chosen\": {\"probability\": " << chosen.probability << ", \"similarity\": " << chosen.similarity
       << "},\n  \"runs\": [";
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    const Counts c = countAt(run.trials, chosen);
    json << (r ? "," : "") << "\n    {\"people\": " << run.people << ", \"named_right\": " << c.namedRight
         << ", \"named_wrong\": " << c.namedWrong << ", \"missed\": " << c.missed << ", \"probes\": " << c.probes
         << ", \"strangers_named\": " << c.strangersNamed << ", \"strangers\": " << c.strangers
         << ",\n     \"decisions\": [";
    for (size_t k = 0; k < run.trials.size(); ++k) {
      const Trial& t = run.trials[k];
      const ProbeFace& f = *run.faces[k];
      const bool named = namedAt(t, chosen);
      Identity id = run.ids[k];
      id.known = named;
      if (id.quality.empty()) id.quality = t.problem;
      zveout::Object decision;
      decision.add("picture", f.picture).addBox("box", f.box).add("truth", t.truth).add("enrolled", t.enrolled);
      zveout::addIdentity(decision, id);
      decision.add("genuine", t.genuine)
          .add("impostor", t.impostor)
          .add("side", f.quality.side)
          .add("sharpness", f.quality.sharpness)
          .add("outcome", outcome(t, named));
      json << (k ? "," : "") << "\n      " << decision.text();
    }
    json << "\n    ]}";
  }
  json << "\n  ]\n}\n";
  return json.str();
}

void writePlot(const std::string& path, const std::vector<Run>& runs, const DecisionThresholds& chosen,
               const std::string& title) {
  cv::Mat both;
  cv::hconcat(errorCurves(runs, chosen, title), scoreHistogram(runs, chosen), both);
  writePng(path, both);
}

}  // namespace zvecli
