#include "host/folder_check.h"

#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// A label as the library reads one: 0 to INT_MAX in decimal digits (labels
// above kMaxLabel are not given to new people, but a folder may hold them
// from before); -1 for anything else.
int parseLabel(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const long long value = std::atoll(text.c_str());
  return value > INT_MAX ? -1 : static_cast<int>(value);
}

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
  return parseLabel(space == std::string::npos ? line.substr(0, end) : line.substr(space + 1, end - space - 1));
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

// The check under a lock already taken (of the folder, or of its copy for a
// dry run); the four files are regular files.
// The feature file's lines that are a label and 128 values, counted per
// label; the others are dropped.
struct FeatureLines {
  std::string kept;
  std::map<int, size_t> counts;
  size_t dropped = 0;
};

FeatureLines checkFeatureFile(FolderReport& report) {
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
  FeatureLines features;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int label = parseFeatureLine(lines[i]);
    if (label < 0) {
      ++features.dropped;
      continue;
    }
    ++features.counts[label];
    features.kept += lines[i] + '\n';
  }
  if (features.dropped > 0) {
    report.repaired.push_back(std::string(kFeatureFile) + ": dropped " +
                              plural(features.dropped, "line that is", "lines that are") +
                              " not a label and 128 values");
  }
  for (const auto& [label, count] : features.counts) {
    if (count % kEnrolSamples != 0) {
      report.problems.push_back("label " + std::to_string(label) + " has " + std::to_string(count) +
                                " embeddings, not whole enrolments of " + std::to_string(kEnrolSamples) +
                                ": remove the person and enrol them again");
    }
  }
  return features;
}

// The names file's lines that name an enrolled label once with an allowed
// name, into names; true when a line was dropped or trimmed.
bool checkNamesFile(const std::map<int, size_t>& counts, Names& names, FolderReport& report) {
  bool namesChanged = false;
  std::ifstream in(kNamesFile, std::ios::binary);
  std::string line;
  std::set<int> seen;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string labelText, name;
    fields >> labelText;
    std::getline(fields >> std::ws, name);
    const int label = parseLabel(labelText);
    const bool number = label >= 0;
    const std::string problem = nameProblem(trimmedName(name));
    std::string why;
    if (!number) why = "is not a label and a name";
    else if (!problem.empty()) why = "holds a name that is not allowed (" + problem + ")";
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
  return namesChanged;
}

// What only a person can settle (labels without a name, two people under
// one name) and what is worth knowing (large labels, more people than a
// change may leave).
void checkPeople(const std::map<int, size_t>& counts, const Names& names, FolderReport& report) {
  for (const auto& [label, count] : counts) {
    bool named = false;
    for (const auto& entry : names) named = named || entry.first == label;
    if (!named) {
      report.problems.push_back("label " + std::to_string(label) + " has " + std::to_string(count) +
                                " embeddings but no name: name it or remove it");
    }
  }
  // Two people under one name: which one is meant is for a person to say.
  std::map<std::string, std::vector<const std::pair<int, std::string>*>> byKey;
  for (const auto& entry : names) byKey[nameKey(entry.second)].push_back(&entry);
  for (const auto& [key, same] : byKey) {
    if (same.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < same.size(); ++i) {
      list += (i == 0                 ? ""
               : i + 1 == same.size() ? " and "
                                      : ", ") +
              std::to_string(same[i]->first) + " ('" + same[i]->second + "')";
    }
    report.problems.push_back("labels " + list +
                              " have the same name (names are compared regardless of case): rename or remove "
                              "all but one");
  }
  for (const auto& [label, count] : counts) {
    if (label > kMaxLabel) {
      report.notes.push_back("label " + std::to_string(label) + " is above " + std::to_string(kMaxLabel) +
                             ", the largest a new person is given; it is kept, and can be renamed and removed");
    }
  }
  const size_t limit = static_cast<size_t>(peopleLimit());
  if (counts.size() > limit) {
    report.notes.push_back(std::to_string(counts.size()) + " people are enrolled, more than the " +
                           std::to_string(limit) +
                           " a change may leave (--max-people, ZVE_FACE_MAX_PEOPLE): no one new is enrolled "
                           "until some are removed");
  }
}

// The model against the feature file's labels: true when it is to be
// trained again (or removed, with nobody enrolled).
bool checkModel(const FeatureLines& features, FolderReport& report) {
  std::set<int> expected;
  for (const auto& entry : features.counts) expected.insert(entry.first);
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
  } else if (features.dropped > 0) {
    retrain = true;  // trained on lines that are now gone
  }
  return retrain;
}

FolderReport checkLocked(const EnrolmentLock& lock, bool repair) {
  FolderReport report;
  report.recovered = lock.recovered();
  const FeatureLines features = checkFeatureFile(report);
  Names names;
  const bool namesChanged = checkNamesFile(features.counts, names, report);
  checkPeople(features.counts, names, report);
  const bool retrain = checkModel(features, report);

  if (repair && (features.dropped > 0 || namesChanged || retrain)) {
    FolderChange change(lock, "repair by zve-face check");
    if (features.dropped > 0) replaceFile(kFeatureFile, features.kept);
    if (namesChanged) writeNames(names);
    if (retrain) retrainModel();
    change.commit();
  }
  return report;
}

// Files of the four that are not regular files (a symbolic link planted
// where a file should be): no change may write through them, and their
// content is not read.
std::vector<std::string> irregularFiles() {
  std::vector<std::string> problems;
  for (const char* path : {kFeatureFile, kLabelLog, kSvmModel, kNamesFile}) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || S_ISREG(st.st_mode)) continue;
    problems.push_back(std::string(path) + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file") +
                       ", where enrolment writes a file of its own: move it away (or put a copy of its content "
                       "there); nothing else is checked or repaired until then");
  }
  return problems;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a regular file of the data folder into `to`, without following a
// link; the model and its kept state only up to the line "SV", all that the
// check reads of them (a model may be hundreds of megabytes).
void copyForDryRun(const std::string& name, const std::string& to) {
  const std::string from = std::string(kDataDir) + "/" + name;
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;  // gone or not a file: not copied
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  std::string content;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      throw HostError(from + ": cannot read: " + std::strerror(errno));
    }
    content.append(buffer, static_cast<size_t>(n));
    if (name == "svm_net.yaml" || name == ".before.svm_net.yaml") {
      const size_t sv = content.find("\nSV\n");
      if (sv != std::string::npos) {
        content.resize(sv + 4);
        break;
      }
    }
  }
  ::close(in);
  std::ofstream out(to + "/" + name, std::ios::binary);
  out << content;
  if (!out) throw HostError(to + "/" + name + ": cannot write the copy for the dry run");
}

// A dry run: the folder is copied (under its lock, which is only taken) and
// the real run made on the copy, recovery included, without its repairs;
// the folder itself is not changed, not even by the lock's clean-up.
FolderReport dryRun() {
  FolderReport report;
  if (!isFolder(kDataDir)) return report;  // a real run would find nothing either
  EnrolmentLock held(EnrolmentLock::Use::kInspect);
  report.problems = irregularFiles();
  if (!report.problems.empty()) return report;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zve-face-check-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw HostError(pattern + ": cannot make a folder for the dry run");
  const std::string copy = pattern;
  const std::string data = copy + "/" + kDataDir, parent = data.substr(0, data.rfind('/'));
  const auto removeCopy = [&] {
    // The rejections, put back there by the rollback of an unfinished import.
    ::unlink((data + "/visitors/rejections.txt").c_str());
    ::rmdir((data + "/visitors").c_str());
    if (DIR* dir = ::opendir(data.c_str())) {
      while (const dirent* e = ::readdir(dir)) ::unlink((data + "/" + e->d_name).c_str());
      ::closedir(dir);
    }
    ::rmdir(data.c_str());
    ::rmdir(parent.c_str());
    ::rmdir(copy.c_str());
  };
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) {
    removeCopy();
    throw HostError(std::string("cannot open the working folder: ") + std::strerror(errno));
  }
  const auto leave = [&] {
    if (::fchdir(here) != 0) std::perror("zve-face: cannot return to the working folder");
    ::close(here);
    removeCopy();
  };
  try {
    if (::mkdir(parent.c_str(), 0700) != 0 || ::mkdir(data.c_str(), 0700) != 0)
      throw HostError(data + ": cannot make the copy for the dry run");
    if (DIR* dir = ::opendir(kDataDir)) {
      std::vector<std::string> entries;
      while (const dirent* e = ::readdir(dir)) entries.push_back(e->d_name);
      ::closedir(dir);
      for (const std::string& name : entries) {
        if (name != "." && name != ".." && name != ".lock") copyForDryRun(name, data);
      }
    }
    if (::chdir(copy.c_str()) != 0) throw HostError(copy + ": cannot enter the copy for the dry run");
    const auto reporter = folderReporter();
    setFolderReporter(nullptr);  // the notes are the report's
    try {
      EnrolmentLock lock;
      report = checkLocked(lock, false);
    } catch (...) {
      setFolderReporter(reporter);
      throw;
    }
    setFolderReporter(reporter);
  } catch (...) {
    leave();
    throw;
  }
  leave();
  return report;
}

}  // namespace

FolderReport checkFolder(bool repair) {
  if (!repair) return dryRun();
  EnrolmentLock lock;
  FolderReport report;
  report.recovered = lock.recovered();
  report.problems = irregularFiles();
  if (!report.problems.empty()) return report;
  return checkLocked(lock, true);
}

}  // namespace zvehost
