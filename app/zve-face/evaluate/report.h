// What zve-face evaluate measured and how it reports it: the table on
// stdout, the decisions as JSON, the error-rate plot.
#ifndef ZVE_FACE_EVALUATE_REPORT_H
#define ZVE_FACE_EVALUATE_REPORT_H

#include <array>
#include <string>
#include <vector>

#include "evaluate/scoring.h"
#include "host/embedder.h"
#include "host/quality.h"
#include "host/recognition.h"

namespace zvecli {

// One face to identify, embedded once for every run.
struct ProbeFace {
  std::string picture;
  int truth = -1;
  std::array<int, 4> box{};
  std::string problem;
  zvehost::FaceQuality quality;
  zvehost::Embedding embedding{};
};

// One run: the first `people` people enrolled, every face identified.
struct Run {
  int people = 0;
  std::vector<int> labels;
  std::vector<Trial> trials;
  std::vector<const ProbeFace*> faces;  // trials[i] is faces[i]
  std::vector<zvehost::Identity> ids;
};

// What a report says about the runs: the set, the crop, the thresholds in
// force before and the ones chosen.
struct ReportHead {
  std::string set;
  zvehost::CropMode crop = zvehost::CropMode::kAligned;
  size_t people = 0, faces = 0;
  zvehost::DecisionThresholds base, chosen;
};

// The table of every run at several operating points, then the one-to-many
// rates.
void printTable(const ReportHead& head, const std::vector<Run>& runs);
void printOneToMany(const std::vector<Run>& runs);
// Every decision of every run at the chosen thresholds.
std::string decisionsJson(const ReportHead& head, const std::vector<Run>& runs);
// The error curves beside the score histogram, as a PNG.
void writePlot(const std::string& path, const std::vector<Run>& runs, const zvehost::DecisionThresholds& chosen,
               const std::string& title);

}  // namespace zvecli

#endif  // ZVE_FACE_EVALUATE_REPORT_H
