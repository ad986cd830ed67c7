#include "host/thresholds.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "host/files.h"
#include "host/folder.h"

namespace zvehost {

namespace {

// The shortest text that reads back as v.
std::string shortest(double v) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

}  // namespace

DecisionThresholds readThresholds(const std::string& path, CropMode* crop) {
  std::ifstream in(path);
  if (!in) throw HostError(path + ": cannot read the thresholds file");
  DecisionThresholds t;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string key, rest;
    double value = 0;
    if (!(fields >> key)) continue;
    const std::string where = path + " line " + std::to_string(number);
    if (key == "crop") {
      std::string mode;
      if (!(fields >> mode) || (fields >> rest) || (mode != "square" && mode != "aligned")) {
        throw HostError(where + ": expected 'crop square' or 'crop aligned'");
      }
      if (crop) *crop = mode == "aligned" ? CropMode::kAligned : CropMode::kSquare;
      continue;
    }
    if (!(fields >> value) || (fields >> rest)) throw HostError(where + ": expected '" + key + " <number>'");
    if (key == "probability") {
      if (!(value >= 0.0 && value <= 1.0)) throw HostError(where + ": a probability is between 0 and 1");
      t.probability = value;
    } else if (key == "similarity") {
      if (!(value >= -1.0 && value <= 1.0)) throw HostError(where + ": a similarity is between -1 and 1");
      t.similarity = value;
    } else if (key == "margin") {
      if (!(value >= 0.0 && value <= 2.0)) throw HostError(where + ": a margin is between 0 and 2");
      t.margin = value;
    } else {
      throw HostError(where + ": unknown setting '" + key + "' (probability, similarity, margin, crop)");
    }
  }
  return t;
}

void writeThresholds(const std::string& path, const DecisionThresholds& t, CropMode crop) {
  std::ostringstream out;
  out << "# A face is named when its scores reach these values (zve-face evaluate --save)\n"
      << "probability " << shortest(t.probability) << "\nsimilarity " << shortest(t.similarity) << "\nmargin "
      << shortest(t.margin) << "\ncrop " << (crop == CropMode::kAligned ? "aligned" : "square") << "\n";
  replaceFile(path, out.str());
}

DecisionThresholds workingThresholds(CropMode* crop) {
  std::ifstream probe(kThresholdsFile);
  if (!probe) return DecisionThresholds{};
  return readThresholds(kThresholdsFile, crop);
}

CropMode chosenCrop(bool aligned, bool square) {
  if (aligned) return CropMode::kAligned;
  if (square) return CropMode::kSquare;
  CropMode saved = CropMode::kAligned;
  workingThresholds(&saved);
  return saved;
}

}  // namespace zvehost
