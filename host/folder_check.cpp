#include "host/folder_check.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/files.h"
#include "host/folder.h"
#include "host/people.h"

namespace zvehost {

namespace {

constexpr int kValues = 128;

// The label of one feature line as the library writes it ("<name> <label>"
// and 128 values, one space before each), or -1 when the line is not one.
int parseFeatureLine(const std::string& line) {
  size_t end = line.size();
  for (int k = 0; k < kValues; ++k) {
    const size_t space = end == 0 ? std::string::npos : line.rfind(' ', end - 1);
    if (space == std::string::npos) return -1;
    const std::string token = line.substr(space + 1, end - space - 1);
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    if (token.empty() || *stop != '\0' || !std::isfinite(v)) return -1;
    end = space;
  }
  const size_t space = end == 0 ? std::string::npos : line.rfind(' ', end - 1);
  const std::string label = space == std::string::npos ? line.substr(0, end) : line.substr(space + 1, end - space - 1);
  if (label.empty() || label.size() > 9 || label.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(label.c_str());
}

// The labels a model file declares, in its order; false for a file that is
// missing, not a libsvm model with probability information, or whose label
// line disagrees with its class count.
bool modelLabels(std::set<int>& labels) {
  std::ifstream in(kSvmModel);
  if (!in) return false;
  std::string line;
  int classes = -1;
  bool probabilities = false, listed = false;
  while (std::getline(in, line) && line != "SV") {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "nr_class") fields >> classes;
    if (key == "probA") probabilities = true;
    if (key == "label") {
      listed = true;
      int l = 0;
      while (fields >> l) labels.insert(l);
    }
  }
  return line == "SV" && probabilities && listed && classes == static_cast<int>(labels.size());
}

std::string plural(size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

FolderReport checkFolder(bool repair) {
  FolderReport report;
  EnrolmentLock lock;
  report.recovered = lock.recovered();

  // The feature file, line by line as readEmbVecs splits it.
  std::vector<std::string> lines;
  {
    std::ifstream in(kFeatureFile, std::ios::binary);
    std::string line;
    while (in && in.peek() != std::ifstream::traits_type::eof()) {
      std::getline(in, line);
      lines.push_back(line);
    }
  }
  std::string keptLines;
  std::map<int, size_t> counts;
  size_t dropped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int label = parseFeatureLine(lines[i]);
    if (label < 0) {
      ++dropped;
      continue;
    }
    ++counts[label];
    keptLines += lines[i] + '\n';
  }
  if (dropped > 0) {
    report.repaired.push_back(std::string(kFeatureFile) + ": dropped " +
                              plural(dropped, "line that is", "lines that are") +
                              " not a label and 128 values");
  }
  for (const auto& [label, count] : counts) {
    if (count % kEnrolSamples != 0) {
      report.problems.push_back("label " + std::to_string(label) + " has " + std::to_string(count) +
                                " embeddings, not whole enrolments of " + std::to_string(kEnrolSamples) +
                                ": remove the person and enrol them again");
    }
  }

  // The names file.
  Names names;
  bool namesChanged = false;
  {
    std::ifstream in(kNamesFile, std::ios::binary);
    std::string line;
    std::set<int> seen;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string labelText, name;
      fields >> labelText;
      std::getline(fields >> std::ws, name);
      const bool number = !labelText.empty() && labelText.size() <= 9 &&
                          labelText.find_first_not_of("0123456789") == std::string::npos;
      const int label = number ? std::atoi(labelText.c_str()) : -1;
      std::string why;
      if (!number) why = "is not a label and a name";
      else if (!nameProblem(name).empty()) why = "holds a name that is not allowed (" + nameProblem(name) + ")";
      else if (seen.count(label)) why = "names label " + labelText + " a second time";
      else if (!counts.count(label)) why = "names label " + labelText + " with no embeddings (a removal left half done)";
      if (!why.empty()) {
        report.repaired.push_back(std::string(kNamesFile) + ": dropped the line '" + line + "', which " + why);
        namesChanged = true;
        continue;
      }
      if (trimmedName(name) != name) {
        report.repaired.push_back(std::string(kNamesFile) + ": trimmed the spaces off the name of label " + labelText);
        namesChanged = true;
      }
      seen.insert(label);
      names.emplace_back(label, trimmedName(name));
    }
  }
  for (const auto& [label, count] : counts) {
    bool named = false;
    for (const auto& entry : names) named = named || entry.first == label;
    if (!named) {
      report.problems.push_back("label " + std::to_string(label) + " has " + std::to_string(count) +
                                " embeddings but no name: name it or remove it");
    }
  }

  // The model against the feature file's labels.
  std::set<int> expected;
  for (const auto& entry : counts) expected.insert(entry.first);
  std::set<int> declared;
  struct stat st {};
  const bool modelExists = ::stat(kSvmModel, &st) == 0;
  bool retrain = false;
  if (expected.empty()) {
    if (modelExists) {
      report.repaired.push_back(std::string(kSvmModel) + ": removed, as nobody is enrolled");
      retrain = true;
    }
  } else if (!modelLabels(declared)) {
    report.repaired.push_back(std::string(kSvmModel) + (modelExists ? ": not a usable model" : ": missing") +
                              "; trained again on the feature file");
    retrain = true;
  } else if (declared != expected) {
    report.repaired.push_back(std::string(kSvmModel) + ": covers " + plural(declared.size(), "label", "labels") +
                              " where the feature file has " + plural(expected.size(), "label", "labels") +
                              "; trained again on the feature file");
    retrain = true;
  } else if (dropped > 0) {
    retrain = true;  // trained on lines that are now gone
  }

  if (repair && (dropped > 0 || namesChanged || retrain)) {
    FolderChange change(lock, "repair by zve-face check");
    if (dropped > 0) replaceFile(kFeatureFile, keptLines);
    if (namesChanged) writeNames(names);
    if (retrain) retrainModel();
    change.commit();
  }
  return report;
}

}  // namespace zvehost
