// Changes of the working folder are all-or-nothing: a process killed right
// after each file step of an enrolment, a removal or a rename leaves, once
// the next lock has recovered the folder, either the folder before the
// change or the folder after it, byte for byte, with everyone recognised and
// nothing for zve-face check to repair. Synthetic embeddings, no networks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/folder.h"
#include "host/folder_check.h"
#include "host/people.h"
#include "host/recognition.h"
#include "host/tests/file_steps.h"
#include "host/visitors.h"
#include "svmFace.h"
#include "host/tests/synthetic_samples.h"
#include "test_util.h"

using namespace zvehost;

namespace {

// The four files, and the rejections an import rewrites with them.
const char* const kFiles[] = {kFeatureFile, kLabelLog, kSvmModel, kNamesFile, kRejectionsFile};

// The files' bytes ("" for a missing file, marked apart from empty).
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const char* f : kFiles) files[f] = Exists(f) ? "=" + ReadFile(f) : "(none)";
  return files;
}

void restoreSnapshot(const std::map<std::string, std::string>& files) {
  // Everything else in the folder goes (leftovers of the run before).
  if (DIR* dir = ::opendir(kDataDir)) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((std::string(kDataDir) + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::unlink(kRejectionsFile);
  ::unlink((std::string(kRejectionsFile) + ".new").c_str());
  for (const auto& [path, content] : files) {
    if (content == "(none)") continue;
    ::mkdir(kVisitorsDir, 0755);
    WriteFile(path, content.substr(1));
  }
}

std::set<std::string> folderEntries() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(kDataDir)) {
    while (const dirent* e = ::readdir(dir)) names.insert(e->d_name);
    ::closedir(dir);
  }
  return names;
}

// Runs change in a child process, killed right after file step `kill` (0:
// not killed). Returns the steps the child took when it was not killed
// (through a pipe), and sets killed.
std::vector<std::string> runChild(const std::function<void()>& change, int kill, bool& killed) {
  filesteps::ChildRun run = filesteps::runChild(change, kill);
  killed = run.killed;
  if (!killed) {
    EXPECT_TRUE(run.succeeded) << "the change failed in the child";
  }
  return run.steps;
}

std::string describe(const FolderReport& report) {
  std::string text;
  for (const auto* list : {&report.recovered, &report.repaired, &report.problems}) {
    for (const std::string& line : *list) text += line + "\n";
  }
  return text;
}

// The labels the saved model declares.
std::set<int> modelLabels() {
  std::set<int> labels;
  if (!Exists(kSvmModel)) return labels;
  SVM_FACE_LIBSVM classifier;
  const int classes = classifier.loadModel(kSvmModel);
  std::vector<int> l(static_cast<size_t>(classes));
  svm_get_labels(classifier.model, l.data());
  labels.insert(l.begin(), l.end());
  return labels;
}

// The feature file lines of label's synthetic samples (or those of label
// `like`), as the library writes them; the first `count` of them.
std::string featureText(int label, int count = kEnrolSamples, int like = -1) {
  std::string text;
  char number[32];
  const std::vector<Embedding> samples = samplesOf(like >= 0 ? like : label);
  for (int s = 0; s < count; ++s) {
    text += "dummy.jpg " + std::to_string(label);
    for (float v : samples[static_cast<size_t>(s % kEnrolSamples)]) {
      std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(v));
      text += number;
    }
    text += '\n';
  }
  return text;
}

// A whole gallery written as an import writes it: one change, the feature
// file replaced, the model trained once, the names replaced, and the
// rejections when given.
void writeGallery(const std::string& features, const Names& names, const std::string* rejections = nullptr) {
  EnrolmentLock lock;
  if (rejections != nullptr) ::mkdir(kVisitorsDir, 0755);
  FolderChange change(
      lock, "import of a gallery",
      rejections != nullptr ? std::vector<std::string>{"visitors/rejections.txt"} : std::vector<std::string>{});
  replaceFile(kFeatureFile, features);
  retrainModel();
  writeNames(names);
  if (rejections != nullptr) replaceFile(kRejectionsFile, *rejections);
  change.commit();
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    setFolderReporter(nullptr);
    enrolPerson(3, "Ann Lee", samplesOf(3));
    enrolPerson(5, "Bo", samplesOf(5));
    enrolPerson(7, "Cy", samplesOf(7));
  }
  void TearDown() override {
    setFolderReporter([](const std::string&) {});
  }
  TempWorkDir dir_;
};

struct Change {
  const char* what;
  std::function<void()> run;
  bool fromEmpty = false;  // made in a folder where nobody is enrolled yet
};

TEST_F(Folder, KilledAfterEveryFileStepTheFolderIsBeforeOrAfter) {
  const Change changes[] = {
      {"enrolment of a new person", [] { enrolPerson(9, "Di", samplesOf(9)); }},
      {"enrolment without a label", [] { enrolPerson(std::nullopt, "Di", samplesOf(8)); }},  // gets 8
      {"more pictures of a person", [] { enrolPerson(5, "Bo", samplesOf(5)); }},
      {"removal", [] { removePerson(5); }},
      {"removal of another", [] { removePerson(3); }},
      {"rename", [] { renamePerson(5, "Bo Berg"); }},
      // From an empty folder every file is new: a roll-back removes them.
      {"first enrolment", [] { enrolPerson(4, "Eve", samplesOf(4)); }, true},
      {"import into an empty folder",
       [] {
         writeGallery(featureText(2) + featureText(6), {{2, "Fay"}, {6, "Gus"}});
       },
       true},
      // The rejections file replaced with the people (its bytes are what is
      // compared): its old content comes back, or none.
      {"import with rejections",
       [] {
         const std::string text = rejectionsText({{2, 0, 0, unitLength(samplesOf(9)[0])}});
         writeGallery(featureText(2) + featureText(5), {{2, "Fay"}, {5, "Bo"}}, &text);
       }},
      {"import with rejections into an empty folder",
       [] {
         const std::string text = rejectionsText({{2, 0, 0, unitLength(samplesOf(9)[0])}});
         writeGallery(featureText(2), {{2, "Fay"}}, &text);
       },
       true},
  };
  // Bo's rejection, there before every change of the full folder.
  addRejection(5, {unitLength(samplesOf(9)[1])});
  const auto full = snapshot();
  std::map<std::string, std::string> empty;
  for (const char* f : kFiles) empty[f] = "(none)";
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const auto& base = change.fromEmpty ? empty : full;
    // The change once without a kill: its steps and the folder after it.
    restoreSnapshot(base);
    bool killed = false;
    const std::vector<std::string> steps = runChild(change.run, 0, killed);
    ASSERT_FALSE(killed);
    ASSERT_GT(steps.size(), 4u);
    { EnrolmentLock settle; }
    const auto after = snapshot();
    const std::vector<Person> peopleAfter = listPeople();
    ASSERT_NE(after, base);

    for (size_t k = 1; k <= steps.size(); ++k) {
      SCOPED_TRACE("killed after step " + std::to_string(k) + ": " + steps[k - 1]);
      restoreSnapshot(base);
      runChild(change.run, static_cast<int>(k), killed);
      ASSERT_TRUE(killed);
      // The next lock recovers; the folder is then one state or the other.
      { EnrolmentLock recover; }
      const auto now = snapshot();
      const bool before = now == base;
      if (!before) {
        // The model is trained again in each run: compare what it covers.
        auto a = after, n = now;
        a.erase(kSvmModel);
        n.erase(kSvmModel);
        EXPECT_EQ(n, a) << "neither the folder before nor the folder after the change";
      }
      const std::vector<Person> people = listPeople();
      std::set<int> labels;
      for (const Person& p : people) {
        labels.insert(p.label);
        EXPECT_EQ(p.embeddings % kEnrolSamples, 0) << p.label;
        EXPECT_GT(p.embeddings, 0) << "label " << p.label << " half removed";
        EXPECT_NE(p.name, "label " + std::to_string(p.label)) << "label " << p.label << " has no name";
      }
      EXPECT_EQ(modelLabels(), labels);
      if (!before) {
        EXPECT_EQ(people.size(), peopleAfter.size());
      }
      // Everyone is recognised as themselves.
      Recogniser recogniser;
      for (const Person& p : people) {
        const Identity id = recogniser.identify(samplesOf(p.label)[10]);
        EXPECT_EQ(id.label, p.label);
        EXPECT_TRUE(id.known) << p.label;
        EXPECT_EQ(id.name, p.name);
      }
      const FolderReport report = checkFolder(false);
      EXPECT_TRUE(report.sound()) << describe(report);
      // Nothing but the lock and the files of the one state or the other.
      std::set<std::string> expected{".", "..", ".lock"};
      for (const auto& [path, content] : now) {
        if (content != "(none)" && path != kRejectionsFile) expected.insert(path.substr(path.rfind('/') + 1));
      }
      std::set<std::string> entries = folderEntries();
      entries.erase("visitors");
      EXPECT_EQ(entries, expected);
      EXPECT_FALSE(Exists(std::string(kRejectionsFile) + ".new"));
    }
  }
}

TEST_F(Folder, ReplacementsSyncTheNewFileBeforeTheRenameAndTheFolderAfter) {
  // The names file (the host's replacement) and the model (the library's).
  filesteps::start();
  replaceFile(kNamesFile, "3 Ann\n");
  enrolPerson(5, "Bo", samplesOf(5));
  filesteps::stop();
  const std::vector<std::string> steps = filesteps::steps();
  for (const char* name : {"names.txt", "svm_net.yaml"}) {
    const std::string file = name;
    SCOPED_TRACE(file);
    size_t rename = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].rfind("rename ", 0) == 0 && steps[i].size() > file.size() &&
          steps[i].compare(steps[i].size() - file.size() - 1, file.size() + 1, "/" + file) == 0) {
        rename = i;
        break;
      }
    }
    ASSERT_LT(rename, steps.size()) << "no rename onto " << file;
    ASSERT_GT(rename, 0u);
    EXPECT_EQ(steps[rename - 1].rfind("fsync ", 0), 0u) << "not synced before the rename: " << steps[rename - 1];
    EXPECT_NE(steps[rename - 1].find(file + "."), std::string::npos) << steps[rename - 1];
    ASSERT_LT(rename + 1, steps.size());
    EXPECT_EQ(steps[rename + 1].rfind("fsync ", 0), 0u) << steps[rename + 1];
    EXPECT_EQ(steps[rename + 1].substr(steps[rename + 1].size() - 8), "omz_data") << steps[rename + 1];
  }
}

TEST_F(Folder, TheKeptLinksReachTheDiskBeforeTheIntentRecord) {
  filesteps::start();
  renamePerson(5, "Bo Berg");
  filesteps::stop();
  const std::vector<std::string> steps = filesteps::steps();
  size_t lastLink = steps.size(), record = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].rfind("link ", 0) == 0 && steps[i].find("/.before.") != std::string::npos) lastLink = i;
    if (record == steps.size() && steps[i].find(".change.new") != std::string::npos) record = i;
  }
  ASSERT_LT(lastLink, steps.size()) << "no kept link";
  ASSERT_LT(record, steps.size()) << "no intent record";
  ASSERT_LT(lastLink, record);
  bool synced = false;
  for (size_t i = lastLink + 1; i < record; ++i) {
    const std::string folder = "/ruvo/omz_data";
    synced = synced || (steps[i].rfind("fsync ", 0) == 0 && steps[i].size() > folder.size() &&
                        steps[i].compare(steps[i].size() - folder.size(), folder.size(), folder) == 0);
  }
  EXPECT_TRUE(synced) << "no fsync of the folder between the last kept link and the intent record";
}

TEST_F(Folder, TheLockIsExclusive) {
  std::atomic<bool> second{false};
  std::thread other;
  {
    EnrolmentLock held;
    other = std::thread([&] {
      EnrolmentLock mine;
      second = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second.load()) << "a second holder while the first held the lock";
  }
  other.join();
  EXPECT_TRUE(second.load());
}

TEST_F(Folder, TheNextLockCutsAHalfLineAndRemovesLeftovers) {
  const std::string features = ReadFile(kFeatureFile);
  WriteFile(kFeatureFile, features + "dummy.jpg 9 0.1 0.2");  // a killed append
  const std::string leftovers[] = {std::string(kFeatureFile) + ".new", std::string(kNamesFile) + ".new",
                                   std::string(kSvmModel) + ".tmp", std::string(kDataDir) + "/.before.names.txt",
                                   std::string(kDataDir) + "/.change.new"};
  for (const std::string& f : leftovers) WriteFile(f, "x");
  std::vector<std::string> notes;
  setFolderReporter([&](const std::string& note) { notes.push_back(note); });
  {
    EnrolmentLock lock;
    EXPECT_EQ(lock.recovered(), notes);
  }
  EXPECT_EQ(notes.size(), 6u);
  EXPECT_EQ(ReadFile(kFeatureFile), features);
  for (const std::string& f : leftovers) EXPECT_FALSE(Exists(f)) << f;
  // A removal of someone else then keeps the other lines whole.
  removePerson(3);
  for (const Person& p : listPeople()) EXPECT_EQ(p.embeddings, 20);
  EXPECT_TRUE(checkFolder(false).sound());
}

TEST_F(Folder, AChangeThatFailsIsRolledBackAtOnce) {
  const auto before = snapshot();
  EXPECT_THROW(enrolPerson(8, "Eve", std::vector<Embedding>(3)), HostError);
  {
    EnrolmentLock lock;
    FolderChange change(lock, "a test change");
    replaceFile(kNamesFile, "garbage\n");
    replaceFile(kFeatureFile, featureText(3));
    retrainModel();
    EXPECT_NE(ReadFile(kSvmModel), before.at(kSvmModel).substr(1));
    replaceFile(kFeatureFile, "also garbage\n");
  }  // no commit: rolled back here
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(checkFolder(false).sound());
}

TEST(FirstEnrolment, AFailureLeavesNoWorkingFolderBehind) {
  setFolderReporter(nullptr);
  TempWorkDir dir(false);
  {
    EnrolmentLock lock;
    FolderChange change(lock, "a first enrolment that fails");
    replaceFile(kNamesFile, "3 Ann\n");
  }
  EXPECT_FALSE(Exists(kDataDir));
  EXPECT_FALSE(Exists("ruvo"));
  // One that succeeds keeps it, and a failure after it leaves it.
  enrolPerson(3, "Ann", samplesOf(3));
  EXPECT_THROW(enrolPerson(3, "Bo", samplesOf(3)), LabelConflict);
  EXPECT_EQ(listPeople().size(), 1u);
  setFolderReporter([](const std::string&) {});
}

TEST_F(Folder, ALabelOfAnotherNameIsRefusedAndAutomaticLabelsStayInRange) {
  const auto before = snapshot();
  EXPECT_THROW(enrolPerson(5, "Not Bo", samplesOf(5)), LabelConflict);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(enrolPerson(5, "Bo", samplesOf(5)).addedToExisting, true);

  const EnrolmentResult next = enrolPerson(std::nullopt, "Di", samplesOf(9));
  EXPECT_EQ(next.label, 8);
  EXPECT_FALSE(next.addedToExisting);
  EXPECT_THROW(enrolPerson(kMaxLabel + 1, "Too far", samplesOf(1)), HostError);
  enrolPerson(kMaxLabel, "Last", samplesOf(2));
  // Past the top: the smallest free label.
  EXPECT_EQ(enrolPerson(std::nullopt, "Gap", samplesOf(4)).label, 0);
  EXPECT_EQ(enrolPerson(std::nullopt, "Gap 2", samplesOf(6)).label, 1);
  EXPECT_EQ(unusedLabel({{0, "", 20}, {1, "", 20}, {kMaxLabel, "", 20}}), 2);
  EXPECT_EQ(unusedLabel({}), 0);
  renamePerson(kMaxLabel, "Last one");
  EXPECT_EQ(nameOf(readNames(), kMaxLabel), "Last one");
  EXPECT_EQ(removePerson(kMaxLabel).embeddings, 20);
  EXPECT_TRUE(checkFolder(false).sound());
}

TEST(Names, OneRuleRefusesWhatLooksBlankHiddenOrBroken) {
  // The reason a name is refused ("" for a name that is allowed), by a word
  // of it: each range refused is there by its ends.
  const std::string longest(200, 'a');
  const struct {
    std::string name;
    const char* refused;
  } cases[] = {
      {"Ann Lee", ""},
      {"Zo\xc3\xab", ""},
      {"\xe6\x9d\x8e", ""},
      {"\xf0\x9f\x98\x80", ""},
      {"Jean-Luc O'Brien", ""},
      {longest, ""},
      {longest + "a", "longer than 200 bytes"},
      {"", "empty"},
      {"   ", "empty"},
      {" Ann", "start or end"},
      {"Ann ", "start or end"},
      {"a\nb", "one line"},
      {"a\xe2\x80\xa8", "one line"},  // U+2028
      {"a\xe2\x80\xa9", "one line"},  // U+2029
      {"a\tb", "control"},
      {"a\x7f", "control"},
      {"a\xc2\x85", "control"},  // U+0085
      {"a\xc2\x9f", "control"},
      {"a\xd8\x9c", "bidirectional"},      // U+061C
      {"a\xe2\x80\x8e", "bidirectional"},  // U+200E
      {"a\xe2\x80\x8f", "bidirectional"},  // U+200F
      {"a\xe2\x80\xaa", "bidirectional"},  // U+202A
      {"a\xe2\x80\xae", "bidirectional"},  // U+202E
      {"a\xe2\x81\xa6", "bidirectional"},  // U+2066
      {"a\xe2\x81\xa9", "bidirectional"},  // U+2069
      {"a\xc2\xa0"
       "b",
       "spaces other than"},  // U+00A0
      {"a\xe3\x80\x80"
       "b",
       "spaces other than"},  // U+3000
      {"a\xe2\x80\x80"
       "b",
       "spaces other than"},  // U+2000
      {"a\xe2\x80\x8a"
       "b",
       "spaces other than"},  // U+200A
      {"a\xe2\x80\xaf"
       "b",
       "spaces other than"},  // U+202F
      {"a\xe1\x9a\x80"
       "b",
       "spaces other than"},  // U+1680
      {"a\xe2\x81\x9f"
       "b",
       "spaces other than"},            // U+205F
      {"\xe3\x85\xa4", "look blank"},   // U+3164
      {"a\xe1\x85\x9f", "look blank"},  // U+115F
      {"a\xe1\x85\xa0", "look blank"},  // U+1160
      {"a\xef\xbe\xa0", "look blank"},  // U+FFA0
      {"\xe2\xa0\x80", "look blank"},   // U+2800
      {"a\xe2\x80\x8b"
       "b",
       "not shown"},  // U+200B
      {"a\xe2\x80\x8d"
       "b",
       "not shown"},  // U+200D
      {"\xef\xbb\xbf"
       "Ann",
       "not shown"},  // U+FEFF
      {"An\xc2\xad"
       "n",
       "not shown"},  // U+00AD
      {"a\xe2\x81\xa0"
       "b",
       "not shown"},  // U+2060
      {"a\xe2\x81\xa4"
       "b",
       "not shown"},                       // U+2064
      {"a\xcd\x8f", "not shown"},          // U+034F
      {"a\xe1\xa0\x8e", "not shown"},      // U+180E
      {"a\xef\xb8\x80", "not shown"},      // U+FE00
      {"a\xef\xb8\x8f", "not shown"},      // U+FE0F
      {"a\xf3\xa0\x80\x81", "not shown"},  // U+E0001
      {"a\xf3\xa0\x81\xbf", "not shown"},  // U+E007F
      {"a\xf3\xa0\x87\xaf", "not shown"},  // U+E01EF
      {"a\xef\xbf\xbf", "noncharacter"},   // U+FFFF
      {"a\xef\xb7\x90", "noncharacter"},   // U+FDD0
      {"a\xc3", "UTF-8"},
      {"a\x80", "UTF-8"},
      {"a\xc0\xaf", "UTF-8"},
      {"a\xed\xa0\x80", "UTF-8"},
      {"a\xf4\x90\x80\x80", "UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string problem = nameProblem(c.name);
    if (*c.refused == '\0') {
      EXPECT_EQ(problem, "") << "'" << c.name << "'";
    } else {
      EXPECT_NE(problem.find(c.refused), std::string::npos) << "'" << c.name << "': '" << problem << "'";
    }
  }
  EXPECT_EQ(trimmedName("  Ann Lee  "), "Ann Lee");
}

TEST(Names, TheSameNameAfterCompositionAndCaseFolding) {
  const struct {
    const char *a, *b;
    bool same;
  } pairs[] = {
      {"Franck", "franck", true},
      {"Franck", "FRANCK", true},
      {"Zo\xc3\xab", "ZOE\xcc\x88", true},  // precomposed, and e + U+0308
      {"Stra\xc3\x9f"
       "e",
       "STRASSE", true},                                            // full folding of the sharp s
      {"\xce\xa3\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82",  // final sigma
       "\xce\xa3\xce\x8a\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3", true},
      {"Ann  Lee", "ann lee", true},
      {"Franck", "Frank", false},
      {"Ann Lee", "AnnLee", false},
      {"Zo\xc3\xab", "Zoe", false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(nameKey(p.a) == nameKey(p.b), p.same) << "'" << p.a << "' and '" << p.b << "'";
  }
  const Names names = {{3, "Ann Lee"}, {5, "Bo"}};
  EXPECT_EQ(labelNamed(names, "BO", 3), 5);
  EXPECT_EQ(labelNamed(names, "BO", 5), -1);  // its own name
  EXPECT_EQ(labelNamed(names, "Cy", 9), -1);
}

TEST_F(Folder, ANameOfAnotherLabelIsRefusedEverywhere) {
  const auto before = snapshot();
  EXPECT_THROW(enrolPerson(9, "bo", samplesOf(9)), LabelConflict);
  EXPECT_THROW(enrolPerson(std::nullopt, "BO", samplesOf(9)), LabelConflict);
  EXPECT_THROW(refuseLabelOfAnotherName(9, "Bo"), LabelConflict);
  EXPECT_THROW(renamePerson(3, "bO"), LabelConflict);
  // An import goes through the names file's one writer.
  EXPECT_THROW(writeGallery(featureText(3) + featureText(5), {{3, "Bo"}, {5, "Bo"}}), ChangeRefused);
  EXPECT_THROW(writeGallery(featureText(3), {{3, "Ann\xe2\x80\x8b"}}), ChangeRefused);
  EXPECT_EQ(snapshot(), before);
  renamePerson(5, "BO");  // a person's own name in other letters
  EXPECT_EQ(nameOf(readNames(), 5), "BO");

  // Two labels that share a name from before: changes of others go on.
  WriteFile(kNamesFile, "3 Ann Lee\n5 BO\n7 bo\n");
  EXPECT_FALSE(checkFolder(false).problems.empty());
  removePerson(3);
  renamePerson(7, "Cy");
  EXPECT_EQ(ReadFile(kNamesFile), "5 BO\n7 Cy\n");
  EXPECT_TRUE(checkFolder().sound());
}

TEST_F(Folder, NoChangeLeavesMorePeopleThanTheLimitOrPartEnrolments) {
  setPeopleLimit(3);
  const auto before = snapshot();
  EXPECT_THROW(enrolPerson(9, "Di", samplesOf(9)), ChangeRefused);
  EXPECT_THROW(enrolPerson(std::nullopt, "Di", samplesOf(9)), ChangeRefused);
  EXPECT_THROW(refuseLabelOfAnotherName(9, "Di"), ChangeRefused);
  const std::string features = ReadFile(kFeatureFile);
  const Names names = readNames();
  Names four = names;
  four.emplace_back(9, "Di");
  EXPECT_THROW(writeGallery(features + featureText(9), four), ChangeRefused);
  // 7 embeddings are no enrolment, and 27 are none either.
  EXPECT_THROW(writeGallery(featureText(3) + featureText(5, 7), {{3, "Ann Lee"}, {5, "Bo"}}), ChangeRefused);
  EXPECT_THROW(writeGallery(features + featureText(5, 7), names), ChangeRefused);
  EXPECT_EQ(snapshot(), before);
  enrolPerson(5, "Bo", samplesOf(5));  // more of someone there is no one more
  // Nor more than kMaxEnrolments of one person.
  EXPECT_THROW(writeGallery(featureText(3, kEnrolSamples * (kMaxEnrolments + 1)), {{3, "Ann Lee"}}), ChangeRefused);
  writeGallery(features + featureText(3, kEnrolSamples * (kMaxEnrolments - 1)), names);
  EXPECT_THROW(enrolPerson(3, "Ann Lee", samplesOf(3)), ChangeRefused);
  writeGallery(featureText(3) + featureText(6), {{3, "Ann Lee"}, {6, "Gus"}});

  // A folder that holds more than the limit (from before it was lowered)
  // can still lose people; a label of 27 lines can stay as it was.
  setPeopleLimit(1);
  EXPECT_FALSE(checkFolder().notes.empty());
  WriteFile(kFeatureFile, ReadFile(kFeatureFile) + featureText(6, 7));
  EXPECT_EQ(removePerson(3).people, 1);
  EXPECT_EQ(listPeople().at(0).embeddings, 27);
  setPeopleLimit(0);
  EXPECT_EQ(peopleLimit(), kDefaultPeopleLimit);
  EXPECT_THROW(setPeopleLimit(kMaxPeopleLimit + 1), HostError);
  ::setenv("ZVE_FACE_MAX_PEOPLE", "12", 1);
  EXPECT_EQ(peopleLimit(), 12);
  ::setenv("ZVE_FACE_MAX_PEOPLE", "12 people", 1);
  EXPECT_THROW(peopleLimit(), HostError);
  ::unsetenv("ZVE_FACE_MAX_PEOPLE");
}

TEST_F(Folder, LabelsAboveTheRangeAreKeptAndCanBeRenamedAndRemoved) {
  // A person of a folder from before labels were bounded.
  const int high = kMaxLabel + 1;
  Names names = readNames();
  names.emplace_back(high, "Hal");
  writeGallery(ReadFile(kFeatureFile) + featureText(high, kEnrolSamples, 9), names);
  const FolderReport report = checkFolder();
  EXPECT_TRUE(report.sound()) << describe(report);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("1000000000"), std::string::npos) << report.notes[0];
  ASSERT_EQ(listPeople().size(), 4u);
  EXPECT_EQ(listPeople().back().embeddings, kEnrolSamples);
  renamePerson(high, "Hal Berg");
  EXPECT_EQ(nameOf(readNames(), high), "Hal Berg");
  EXPECT_EQ(removePerson(high).embeddings, kEnrolSamples);
  EXPECT_EQ(modelLabels(), (std::set<int>{3, 5, 7}));
  EXPECT_TRUE(checkFolder().sound());
}

TEST_F(Folder, CheckRepairsWhatItCanAndSaysWhatItCannot) {
  EXPECT_TRUE(checkFolder().sound());
  // A person half removed (a name, no lines), a nameless label (lines, no
  // name), a broken line in the middle, a stale model.
  const std::string features = ReadFile(kFeatureFile);
  const std::string model = ReadFile(kSvmModel);
  const size_t cut = features.find('\n', features.size() / 2) + 1;
  WriteFile(kFeatureFile, features.substr(0, cut) + "dummy.jpg 4 1 2 3\n" + features.substr(cut));
  const std::string badNames = "3 Ann Lee\n5 Bo \n5 Bob\n6 Gone\n6 Twice\nnot a line\n";
  WriteFile(kNamesFile, badNames);
  removePerson(7);  // a removal keeps the broken line
  WriteFile(kNamesFile, badNames);
  WriteFile(kSvmModel, model);  // still covers 7

  const FolderReport dry = checkFolder(false);
  // The line, "Bo ", "Bob" for 5 again, 6, 6 again, "not a line", the model.
  EXPECT_EQ(dry.repaired.size(), 7u) << describe(dry);
  EXPECT_NE(describe(dry).find("dropped the line '5 Bob', which names label 5 a second time"), std::string::npos)
      << describe(dry);
  EXPECT_EQ(ReadFile(kSvmModel), model);
  const FolderReport report = checkFolder();
  EXPECT_EQ(report.repaired, dry.repaired);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(ReadFile(kNamesFile), "3 Ann Lee\n5 Bo\n");
  EXPECT_EQ(modelLabels(), (std::set<int>{3, 5}));
  EXPECT_TRUE(checkFolder().sound());

  // What it cannot decide: a label without a name, a label of 27 lines.
  WriteFile(kNamesFile, "3 Ann Lee\n");
  const std::string lines = ReadFile(kFeatureFile);
  size_t seven = 0;
  for (int i = 0; i < 7; ++i) seven = lines.find('\n', seven) + 1;
  WriteFile(kFeatureFile, lines + lines.substr(0, seven));
  const FolderReport left = checkFolder();
  EXPECT_FALSE(left.problems.empty());
  EXPECT_EQ(left.problems, (std::vector<std::string>{
                               "label 3 has 27 embeddings, not whole enrolments of 20: remove the person and enrol "
                               "them again",
                               "label 5 has 20 embeddings but no name: name it or remove it"}));
}

// Every entry of the data folder: its name, mode, modification time and
// bytes.
std::map<std::string, std::string> folderState() {
  std::map<std::string, std::string> state;
  for (const std::string& name : folderEntries()) {
    if (name == "." || name == "..") continue;
    const std::string path = std::string(kDataDir) + "/" + name;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    state[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + " " + (S_ISREG(st.st_mode) ? ReadFile(path) : "");
  }
  return state;
}

TEST_F(Folder, ADryRunChangesNothingAndSaysWhatARealRunWould) {
  const auto base = snapshot();
  const struct {
    const char* what;
    std::function<void()> damage;
  } folders[] = {
      {"a removal killed halfway",
       [] {
         bool killed = false;
         runChild([] { removePerson(5); }, 10, killed);
         ASSERT_TRUE(killed);
         ASSERT_TRUE(Exists(std::string(kDataDir) + "/.change"));
       }},
      {"a half line, leftovers, a name twice, a stale model",
       [] {
         const std::string model = ReadFile(kSvmModel);
         removePerson(7);
         WriteFile(kSvmModel, model);
         WriteFile(kFeatureFile, ReadFile(kFeatureFile) + "dummy.jpg 5 0.1 0.2");
         WriteFile(std::string(kNamesFile) + ".new", "x");
         WriteFile(kNamesFile, "3 Ann Lee\n5 Bo\n5 Bob\n");
       }},
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.what);
    restoreSnapshot(base);
    folder.damage();
    const auto before = folderState();
    const FolderReport dry = checkFolder(false);
    EXPECT_EQ(folderState(), before);
    EXPECT_FALSE(dry.sound());
    const FolderReport real = checkFolder();
    EXPECT_EQ(dry.recovered, real.recovered);
    EXPECT_EQ(dry.repaired, real.repaired);
    EXPECT_EQ(dry.problems, real.problems);
    EXPECT_TRUE(checkFolder().sound());
  }
  // Nothing to check: nothing made.
  restoreSnapshot(base);
  ASSERT_EQ(std::system(("rm -rf " + std::string(kDataDir)).c_str()), 0);
  EXPECT_TRUE(checkFolder(false).sound());
  EXPECT_FALSE(Exists(kDataDir));
}

TEST_F(Folder, ALinkInPlaceOfAFileIsAProblemAndIsNotFollowed) {
  WriteFile("elsewhere.txt", "3 Someone else\n");
  ASSERT_EQ(::unlink(kNamesFile), 0);
  ASSERT_EQ(::symlink("../../elsewhere.txt", kNamesFile), 0);
  for (bool repair : {false, true}) {
    const FolderReport report = checkFolder(repair);
    ASSERT_EQ(report.problems.size(), 1u) << describe(report);
    EXPECT_NE(report.problems[0].find("names.txt is a symbolic link"), std::string::npos) << report.problems[0];
    EXPECT_TRUE(report.repaired.empty()) << describe(report);
  }
  EXPECT_THROW(enrolPerson(9, "Di", samplesOf(9)), HostError);
  EXPECT_EQ(ReadFile("elsewhere.txt"), "3 Someone else\n");
}

}  // namespace
