// Changes of the working folder are all-or-nothing: a process killed right
// after each file step of an enrolment, a removal or a rename leaves, once
// the next lock has recovered the folder, either the folder before the
// change or the folder after it, byte for byte, with everyone recognised and
// nothing for zve-face check to repair. Synthetic embeddings, no networks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "svmFace.h"
#include "host/tests/synthetic_samples.h"
#include "test_util.h"

using namespace zvehost;

namespace {

const char* const kFiles[] = {kFeatureFile, kLabelLog, kSvmModel, kNamesFile};

// The four files' bytes ("" for a missing file, marked apart from empty).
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
  for (const auto& [path, content] : files) {
    if (content != "(none)") WriteFile(path, content.substr(1));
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
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    filesteps::start(kill);
    int status = 0;
    try {
      change();
    } catch (...) {
      status = 3;
    }
    std::string all;
    for (const std::string& s : filesteps::steps()) all += s + "\n";
    const ssize_t written = ::write(fds[1], all.data(), all.size());
    (void)written;
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed in the child";
  }
  std::vector<std::string> steps;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    steps.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return steps;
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

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    setFolderReporter(nullptr);
    enrolPerson(3, "Ann Lee", samplesOf(3));
    enrolPerson(5, "Bo", samplesOf(5));
    enrolPerson(7, "Cy", samplesOf(7));
  }
  void TearDown() override { setFolderReporter([](const std::string&) {}); }
  TempWorkDir dir_;
};

struct Change {
  const char* what;
  std::function<void()> run;
};

TEST_F(Folder, KilledAfterEveryFileStepTheFolderIsBeforeOrAfter) {
  const Change changes[] = {
      {"enrolment of a new person", [] { enrolPerson(9, "Di", samplesOf(9)); }},
      {"enrolment without a label", [] { enrolPerson(std::nullopt, "Di", samplesOf(8)); }},  // gets 8
      {"more pictures of a person", [] { enrolPerson(5, "Bo", samplesOf(5)); }},
      {"removal", [] { removePerson(5); }},
      {"removal of another", [] { removePerson(3); }},
      {"rename", [] { renamePerson(5, "Bo Berg"); }},
  };
  const auto base = snapshot();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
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
      EXPECT_EQ(folderEntries(), (std::set<std::string>{".", "..", ".lock", "face_features.txt", "svm_labels.txt",
                                                         "svm_net.yaml", "names.txt"}));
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
    replaceFile(kFeatureFile, "also garbage\n");
    retrainModel();
  }  // no commit: rolled back here
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(checkFolder(false).sound());
}

TEST_F(Folder, ALabelOfAnotherNameIsRefusedAndAutomaticLabelsStayInRange) {
  const auto before = snapshot();
  EXPECT_THROW(enrolPerson(5, "Not Bo", samplesOf(5)), LabelConflict);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(enrolPerson(5, " Bo ", samplesOf(5)).addedToExisting, true);  // the same name, trimmed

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
  renamePerson(kMaxLabel, "  Last one ");
  EXPECT_EQ(nameOf(readNames(), kMaxLabel), "Last one");
  EXPECT_EQ(removePerson(kMaxLabel).embeddings, 20);
  EXPECT_TRUE(checkFolder(false).sound());
}

TEST(Names, ControlsSeparatorsAndBidiControlsAreRefused) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"Ann Lee", true},         {"Zo\xc3\xab", true},          {"\xe6\x9d\x8e", true},
      {"  Ann  ", true},         {"\xf0\x9f\x98\x80", true},    {"", false},
      {"   ", false},            {"a\nb", false},               {"a\tb", false},
      {"a\x7f", false},          {"a\xc2\x85", false},          {"a\xc2\x9f", false},
      {"a\xe2\x80\xa8", false},  {"a\xe2\x80\xa9", false},      {"a\xe2\x80\xae", false},
      {"a\xe2\x80\x8f", false},  {"a\xe2\x81\xa6", false},      {"a\xd8\x9c", false},
      {"a\xc3", false},          {"a\x80", false},              {"a\xc0\xaf", false},
      {"a\xed\xa0\x80", false},  {"a\xe2\x80\xaf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameProblem(c.name).empty(), c.allowed) << "'" << c.name << "': " << nameProblem(c.name);
  }
  EXPECT_EQ(trimmedName("  Ann Lee  "), "Ann Lee");
}

TEST_F(Folder, CheckRepairsWhatItCanAndSaysWhatItCannot) {
  EXPECT_TRUE(checkFolder().sound());
  // A person half removed (a name, no lines), a nameless label (lines, no
  // name), a broken line in the middle, a stale model.
  const std::string features = ReadFile(kFeatureFile);
  const std::string model = ReadFile(kSvmModel);
  const size_t cut = features.find('\n', features.size() / 2) + 1;
  WriteFile(kFeatureFile, features.substr(0, cut) + "dummy.jpg 4 1 2 3\n" + features.substr(cut));
  WriteFile(kNamesFile, "3 Ann Lee\n5 Bo \n6 Gone\n6 Twice\nnot a line\n");
  removePerson(7);  // a removal keeps the broken line
  WriteFile(kNamesFile, "3 Ann Lee\n5 Bo \n6 Gone\n6 Twice\nnot a line\n");
  WriteFile(kSvmModel, model);  // still covers 7

  const FolderReport dry = checkFolder(false);
  EXPECT_EQ(dry.repaired.size(), 6u) << describe(dry);  // the line, "Bo ", 6, 6 again, "not a line", the model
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

}  // namespace
