#include "host/people.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "host/files.h"
#include "lightened_zve.h"
#include "svmFace.h"

namespace zvehost {

namespace {

std::atomic<bool> gLibraryOutputShown{true};

// While alive, and unless the library's output is shown, fd 1 goes to
// /dev/null (StdoutSilenced).
class LibraryOutput {
 public:
  LibraryOutput() {
    if (!gLibraryOutputShown) silenced_.emplace();
  }

 private:
  std::optional<StdoutSilenced> silenced_;
};

// Augmentations for enrolment when fewer than 20 faces are given: the
// plain crop first, then mirrored, shifted by 5 % of the crop side and
// scaled by 8 %, alone and combined.
const CropVariant kVariants[kEnrolSamples] = {
    {false, 0, 0, 1},       {true, 0, 0, 1},        {false, -0.05, 0, 1},       {false, 0.05, 0, 1},
    {false, 0, -0.05, 1},   {false, 0, 0.05, 1},    {true, -0.05, 0, 1},        {true, 0.05, 0, 1},
    {true, 0, -0.05, 1},    {true, 0, 0.05, 1},     {false, 0, 0, 0.92},        {false, 0, 0, 1.08},
    {true, 0, 0, 0.92},     {true, 0, 0, 1.08},     {false, -0.05, -0.05, 1},   {false, 0.05, 0.05, 1},
    {true, -0.05, 0.05, 1}, {true, 0.05, -0.05, 1}, {false, 0.03, -0.03, 0.96}, {true, -0.03, 0.03, 1.04},
};

// The feature file's lines as readEmbVecs splits them (a look-ahead for end
// of file before each line, the line feed dropped), so that line i is the
// line of record i.
std::vector<std::string> featureLines() {
  std::vector<std::string> lines;
  std::ifstream in(kFeatureFile);
  std::string line;
  while (in && in.peek() != std::ifstream::traits_type::eof()) {
    std::getline(in, line);
    lines.push_back(line);
  }
  return lines;
}

std::vector<faceVec_t> featureRecords() {
  int classCount = 0;
  return readEmbVecs(kFeatureFile, classCount);
}

// Labels of the feature file and of the names file with their line counts.
std::map<int, int> enrolledLabels(const std::vector<faceVec_t>& records, const Names& names) {
  std::map<int, int> counts;
  for (const auto& [label, name] : names) counts.emplace(label, 0);
  for (const faceVec_t& r : records) ++counts[r.label];
  return counts;
}

}  // namespace

Names readNames() {
  Names names;
  std::ifstream in(kNamesFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int label = 0;
    if (!(fields >> label)) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.empty()) continue;
    names.emplace_back(label, name);
  }
  return names;
}

std::string nameOf(const Names& names, int label) {
  for (const auto& [l, n] : names) {
    if (l == label) return n;
  }
  return "label " + std::to_string(label);
}

std::string trimmedName(const std::string& name) {
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

namespace {

std::string codePoint(UChar32 cp) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
  return text;
}

bool bidiControl(UChar32 cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Letters that are drawn as nothing: the Hangul fillers (which Unicode
// also counts as default-ignorable) and the braille blank.
bool blankLetter(UChar32 cp) { return cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x2800; }

}  // namespace

std::string nameProblem(const std::string& name) {
  if (trimmedName(name).empty()) return "the name is empty";
  if (name.size() > kMaxNameBytes) return "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The code point and its length in bytes; anything not valid UTF-8
    // (stray continuation bytes, overlong forms, surrogates) is refused.
    size_t length = 0;
    UChar32 cp = 0;
    if (c < 0x80) {
      length = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return "the name is not valid UTF-8 text";
    }
    if (i + length > name.size()) return "the name is not valid UTF-8 text";
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return "the name is not valid UTF-8 text";
      cp = (cp << 6) | (next & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "the name is not valid UTF-8 text";
    }
    i += length;
    if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) return "the name must be one line";
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "the name must not hold control characters";
    if (bidiControl(cp)) return "the name must not hold bidirectional controls (" + codePoint(cp) + ")";
    if (cp == ' ') continue;
    if (u_isUWhiteSpace(cp)) {
      return "the name must not hold spaces other than the plain space (" + codePoint(cp) + ")";
    }
    if (blankLetter(cp)) return "the name must not hold characters that look blank (" + codePoint(cp) + ")";
    if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      return "the name must not hold characters that are not shown (" + codePoint(cp) + ")";
    }
    if (u_hasBinaryProperty(cp, UCHAR_NONCHARACTER_CODE_POINT)) {
      return "the name must not hold noncharacters (" + codePoint(cp) + ")";
    }
  }
  if (name.front() == ' ' || name.back() == ' ') return "the name must not start or end with a space";
  return "";
}

std::string nameKey(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw HostError(std::string("cannot compare names: ") + u_errorName(status));
  // Canonical caseless matching: decomposed, folded, composed again.
  icu::UnicodeString text = decompose->normalize(icu::UnicodeString::fromUTF8(name), status);
  text.foldCase();
  text = compose->normalize(text, status);
  if (U_FAILURE(status)) throw HostError(std::string("cannot compare names: ") + u_errorName(status));
  std::string folded;
  text.toUTF8String(folded);
  std::string key;
  for (char c : folded) {
    if (c == ' ' && (key.empty() || key.back() == ' ')) continue;
    key += c;
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

int labelNamed(const Names& names, const std::string& name, int label) {
  const std::string key = nameKey(name);
  for (const auto& [l, n] : names) {
    if (l != label && nameKey(n) == key) return l;
  }
  return -1;
}

void writeNames(const Names& names) {
  // What the file holds now: entries kept as they are need no check.
  const Names before = readNames();
  std::map<int, std::string> keyBefore;
  for (const auto& [label, name] : before) keyBefore.emplace(label, nameKey(name));
  std::vector<std::string> keys;
  for (const auto& entry : names) keys.push_back(nameKey(entry.second));
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [label, name] = names[i];
    if (std::find(before.begin(), before.end(), names[i]) != before.end()) continue;
    const std::string problem = nameProblem(name);
    if (!problem.empty()) throw ChangeRefused("label " + std::to_string(label) + ": " + problem + "; nothing changed");
    for (size_t j = 0; j < names.size(); ++j) {
      const int other = names[j].first;
      if (other == label || keys[j] != keys[i]) continue;
      const auto a = keyBefore.find(label), b = keyBefore.find(other);
      if (a != keyBefore.end() && b != keyBefore.end() && a->second == keys[i] && b->second == keys[i]) continue;
      throw ChangeRefused("label " + std::to_string(label) + " would be named '" + name + "', the name of label " +
                          std::to_string(other) + " ('" + names[j].second +
                          "'; names are compared regardless of case); nothing changed");
    }
  }
  std::ostringstream text;
  for (const auto& [label, name] : names) text << label << ' ' << name << '\n';
  replaceFile(kNamesFile, text.str());
}

std::vector<Embedding> enrolmentEmbeddings(Embedder& embedder, const std::vector<EnrolmentFace>& faces, CropMode mode,
                                           int& augmented, const std::vector<Embedding>* plain) {
  augmented = 0;
  std::vector<Embedding> samples;
  if (faces.empty()) return samples;
  samples.reserve(kEnrolSamples);
  for (int s = 0; s < kEnrolSamples; ++s) {
    const size_t p = static_cast<size_t>(s) % faces.size();
    const size_t variant = static_cast<size_t>(s) / faces.size();
    if (variant > 0) ++augmented;
    if (variant == 0 && plain != nullptr && p < plain->size()) {
      samples.push_back((*plain)[p]);
    } else {
      samples.push_back(embedder.embed(faces[p].picture, faces[p].face, mode, kVariants[variant]));
    }
  }
  return samples;
}

namespace {

LabelConflict conflict(int label, const std::string& owner) {
  return LabelConflict("label " + std::to_string(label) + " is already enrolled as '" + owner +
                       "'; choose another label (or the same name to add pictures of that person)");
}

LabelConflict nameInUse(const std::string& name, int owner, const Names& names) {
  return LabelConflict("'" + name + "' is already the name of label " + std::to_string(owner) + " ('" +
                       nameOf(names, owner) +
                       "'; names are compared regardless of case): enrol under that label to add pictures of "
                       "them, or choose another name");
}

ChangeRefused folderFull(size_t people) {
  return ChangeRefused(std::string(kDataDir) + " holds " + std::to_string(people) + " people, as many as it takes (" +
                       std::to_string(peopleLimit()) +
                       "; --max-people or ZVE_FACE_MAX_PEOPLE sets it): remove someone first; nothing enrolled");
}

// The refusals of an enrolment that need the folder's people: the label of
// another name, the name of another label, one person too many.
void refuseEnrolment(int label, const std::string& stored, const Names& names, const std::map<int, int>& labels) {
  for (const auto& [l, n] : names) {
    if (l == label && n != stored) throw conflict(l, n);
  }
  const int owner = labelNamed(names, stored, label);
  if (owner >= 0) throw nameInUse(stored, owner, names);
  const auto known = labels.find(label);
  if (known == labels.end() && labels.size() >= static_cast<size_t>(peopleLimit())) throw folderFull(labels.size());
  if (known != labels.end() && known->second + kEnrolSamples > kMaxEnrolments * kEnrolSamples) {
    throw ChangeRefused("label " + std::to_string(label) + " has " + std::to_string(known->second) +
                        " embeddings already, " + std::to_string(kMaxEnrolments) +
                        " enrolments or more, as many as one person may have: remove the person and enrol them "
                        "again; nothing enrolled");
  }
}

}  // namespace

void refuseLabelOfAnotherName(int label, const std::string& name) {
  if (label < 0 || label > kMaxLabel) {
    throw ChangeRefused("a new person's label is a whole number from 0 to " + std::to_string(kMaxLabel) +
                        " (a label above it, from before, can be renamed and removed)");
  }
  const Names names = readNames();
  refuseEnrolment(label, trimmedName(name), names, enrolledLabels(featureRecords(), names));
}

EnrolmentResult enrolPerson(std::optional<int> label, const std::string& name, const std::vector<Embedding>& samples) {
  if (label && (*label < 0 || *label > kMaxLabel)) {
    throw HostError("a label is a whole number from 0 to " + std::to_string(kMaxLabel));
  }
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError(problem);
  if (samples.size() != static_cast<size_t>(kEnrolSamples)) {
    throw HostError("enrolment takes exactly " + std::to_string(kEnrolSamples) + " embeddings, not " +
                    std::to_string(samples.size()));
  }
  EnrolmentResult result;
  result.name = trimmedName(name);
  EnrolmentLock lock;
  Names names = readNames();
  const std::map<int, int> labels = enrolledLabels(featureRecords(), names);
  if (label) {
    result.label = *label;
  } else {
    std::vector<Person> people;
    for (const auto& [l, count] : labels) people.push_back({l, "", count});
    result.label = unusedLabel(people);
  }
  refuseEnrolment(result.label, result.name, names, labels);
  for (const auto& [l, n] : names) result.addedToExisting = result.addedToExisting || l == result.label;
  FolderChange change(lock, "enrolment of label " + std::to_string(result.label) + " (" + result.name + ")");
  static float features[kEnrolSamples][128];
  for (int s = 0; s < kEnrolSamples; ++s) std::copy(samples[s].begin(), samples[s].end(), features[s]);
  int trained = 0;
  {
    const LibraryOutput output;
    trained = svm_zve_train(result.label, features);
  }
  if (trained != 0) {
    throw HostError(std::string("enrolment could not write to ") + kDataDir);
  }
  if (!result.addedToExisting) {
    names.emplace_back(result.label, result.name);
    std::sort(names.begin(), names.end());
    writeNames(names);
  }
  change.commit();
  result.people = static_cast<int>(names.size());
  return result;
}

void showLibraryOutput(bool shown) { gLibraryOutputShown = shown; }

std::vector<Person> listPeople() {
  EnrolmentLock lock(EnrolmentLock::Use::kRead);
  const Names names = readNames();
  std::vector<Person> people;
  for (const auto& [label, count] : enrolledLabels(featureRecords(), names)) {
    people.push_back({label, nameOf(names, label), count});
  }
  return people;
}

int unusedLabel(const std::vector<Person>& people) {
  int largest = -1;
  for (const Person& p : people) largest = std::max(largest, p.label);
  if (largest < kMaxLabel) return largest + 1;
  // The top of the range is taken: the smallest gap below it.
  std::vector<int> labels;
  for (const Person& p : people) labels.push_back(p.label);
  std::sort(labels.begin(), labels.end());
  int next = 0;
  for (int l : labels) {
    if (l > next) break;
    if (l == next) ++next;
  }
  if (next > kMaxLabel) throw HostError("every label from 0 to " + std::to_string(kMaxLabel) + " is in use");
  return next;
}

RemovalResult removePerson(int label) {
  EnrolmentLock lock;
  Names names = readNames();
  const std::vector<std::string> lines = featureLines();
  std::vector<faceVec_t> records = featureRecords();
  if (records.size() != lines.size()) {
    throw HostError(std::string(kFeatureFile) + " changed while it was read; nothing removed");
  }
  const auto labels = enrolledLabels(records, names);
  if (labels.find(label) == labels.end()) throw NotEnrolled("label " + std::to_string(label) + " is not enrolled");

  RemovalResult result;
  std::string kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].label == label) {
      ++result.embeddings;
      continue;
    }
    kept += lines[i];
    kept += '\n';
  }
  FolderChange change(lock, "removal of label " + std::to_string(label) + " (" + nameOf(names, label) + ")");
  replaceFile(kFeatureFile, kept);
  retrainModel();
  names.erase(std::remove_if(names.begin(), names.end(), [label](const auto& e) { return e.first == label; }),
              names.end());
  writeNames(names);
  change.commit();
  result.people = static_cast<int>(labels.size()) - 1;
  return result;
}

void renamePerson(int label, const std::string& name) {
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError(problem);
  const std::string stored = trimmedName(name);
  EnrolmentLock lock;
  Names names = readNames();
  const auto labels = enrolledLabels(featureRecords(), names);
  if (labels.find(label) == labels.end()) throw NotEnrolled("label " + std::to_string(label) + " is not enrolled");
  const int owner = labelNamed(names, stored, label);
  if (owner >= 0) {
    throw LabelConflict("'" + stored + "' is already the name of label " + std::to_string(owner) + " ('" +
                        nameOf(names, owner) + "'; names are compared regardless of case); choose another name");
  }
  bool found = false;
  for (auto& [l, n] : names) {
    if (l == label) {
      n = stored;
      found = true;
    }
  }
  if (!found) {
    names.emplace_back(label, stored);
    std::sort(names.begin(), names.end());
  }
  FolderChange change(lock, "rename of label " + std::to_string(label) + " to " + stored);
  writeNames(names);
  change.commit();
}

}  // namespace zvehost
