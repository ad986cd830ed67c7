// Enrolment killed at random moments. A child process runs svm_zve_train and
// is sent SIGKILL after a random delay, at least 200 times; after each trial
// the parent checks that
//   - every line in the face feature file is a line some enrolment wrote, in
//     enrolment order, each enrolment's lines in their own order, all 20 of
//     every enrolment that finished, and at most one partial line, at the
//     very end, from the enrolment just killed (the next one cuts it off, so
//     it never joins or shifts a later record);
//   - readEmbVecs gives one record per line with the label written;
//   - the model file loads in a child running svm_zve_init (which ends with
//     status 1 on a broken file) with the class count of the model before
//     the trial or of the one the trial was training.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightened_zve.h"
#include "test_util.h"

namespace {

const char* const kFeatures = "./ruvo/omz_data/face_features.txt";

struct Enrolment {
  int label;
  float rows[20][128];
  std::vector<std::string> lines;  // as svm_zve_train writes them, with '\n'
  bool finished = false;
};

Enrolment MakeEnrolment(int id, int label) {
  Enrolment e;
  e.label = label;
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 17u);
  std::normal_distribution<float> noise(0.f, 0.05f);
  for (int i = 0; i < 20; ++i) {
    std::string line = "dummy.jpg " + std::to_string(label);
    for (int j = 0; j < 128; ++j) {
      // A centre per label so the classes separate, and noise per row so
      // every line of every enrolment differs.
      e.rows[i][j] = (((label * 131 + j * 17) % 23) - 11) * 0.1f + noise(rng);
      char number[32];
      std::snprintf(number, sizeof number, " %2.6f", static_cast<double>(e.rows[i][j]));
      line += number;
    }
    e.lines.push_back(line + "\n");
  }
  return e;
}

void QuietStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(9);
}

// Runs svm_zve_train in a child; kills it after `delay` unless it ended
// first. True when the enrolment finished (exit status 0).
bool EnrolInChild(Enrolment& e, std::chrono::microseconds delay, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    QuietStdout();
    _exit(svm_zve_train(e.label, e.rows) == 0 ? 0 : 3);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  if (delay.count() >= 0) {
    timespec ts{static_cast<time_t>(delay.count() / 1000000), static_cast<long>(delay.count() % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
    kill(pid, SIGKILL);
  }
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "enrolment failed without being killed";
    return WEXITSTATUS(status) == 0;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return false;
}

// svm_zve_init in a child: its class count, or -1 when it did not return
// (a broken model file ends the process with status 1).
int ClassCountInChild() {
  const pid_t pid = fork();
  if (pid == 0) {
    QuietStdout();
    const int rc = svm_zve_init();
    _exit(rc == 0 ? 100 + nClass : 4);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) < 100) return -1;
  return WEXITSTATUS(status) - 100;
}

// Checks the feature file against the enrolments so far; the last one may
// have been killed. Returns the distinct labels of the records in the file.
std::set<int> CheckFeatureFile(const std::vector<Enrolment>& history) {
  const std::string text = ReadFile(kFeatures);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  const bool partial_tail = !lines.empty() && lines.back().back() != '\n';

  std::vector<int> labels;  // label of each line, in file order
  size_t li = 0;
  for (size_t k = 0; k < history.size(); ++k) {
    const Enrolment& e = history[k];
    size_t n = 0;
    while (n < 20 && li < lines.size() && lines[li] == e.lines[n]) ++n, ++li, labels.push_back(e.label);
    if (e.finished) {
      EXPECT_EQ(n, 20u) << "enrolment " << k << " lost lines";
    }
    // The partial tail belongs to the last enrolment that wrote anything:
    // enrolments killed after it may have died before cutting it off, but
    // none of them finished (a finished one cuts it off first). A later
    // killed one may also have cut it off and died inside its own first
    // line, so the tail is this enrolment's only when it is a prefix of the
    // line this enrolment was writing; a tail that is nobody's prefix is left
    // over and fails the line count below.
    const bool later_finished = std::any_of(history.begin() + static_cast<long>(k) + 1, history.end(),
                                            [](const Enrolment& later) { return later.finished; });
    if (partial_tail && li == lines.size() - 1 && !later_finished && !e.finished && n < 20 &&
        e.lines[n].compare(0, lines[li].size(), lines[li]) == 0) {
      // That enrolment's write stopped inside line n.
      labels.push_back(e.label);
      ++li;
    }
  }
  EXPECT_EQ(li, lines.size()) << "line " << li << " is not a line any enrolment wrote, in order";

  int classCount = 0;
  const std::vector<faceVec_t> records = readEmbVecs(kFeatures, classCount);
  EXPECT_EQ(records.size(), lines.size());
  const size_t complete = lines.size() - (partial_tail ? 1 : 0);
  for (size_t i = 0; i < std::min(complete, records.size()) && i < labels.size(); ++i) {
    EXPECT_EQ(records[i].label, labels[i]) << "record " << i;
    EXPECT_EQ(records[i].name, "dummy.jpg") << "record " << i;
  }
  return std::set<int>(labels.begin(), labels.begin() + static_cast<long>(std::min(complete, labels.size())));
}

TEST(InterruptedEnrolment, SigkillAtRandomMomentsLosesNothingAndNeverBreaksTheModel) {
  constexpr int kTrials = 240;
  constexpr int kTrialsPerDirectory = 20;  // keeps training short
  std::mt19937 rng(20240607);
  int killed = 0, finished = 0, killed_with_partial_line = 0, model_replaced_while_killed = 0;

  for (int base = 0; base < kTrials; base += kTrialsPerDirectory) {
    TempWorkDir dir;
    std::vector<Enrolment> history;
    // Two people enrolled without interruption: a model to fall back on.
    double full = 0;
    for (int p = 0; p < 2; ++p) {
      history.push_back(MakeEnrolment(base * 100 + p, p));
      history.back().finished = EnrolInChild(history.back(), std::chrono::microseconds(-1), &full);
      ASSERT_TRUE(history.back().finished);
    }
    int model_classes = ClassCountInChild();
    ASSERT_EQ(model_classes, 2);
    std::string model_before = ReadFile("./ruvo/omz_data/svm_net.yaml");

    for (int t = base; t < base + kTrialsPerDirectory && t < kTrials; ++t) {
      SCOPED_TRACE("trial " + std::to_string(t));
      history.push_back(MakeEnrolment(t * 100 + 7, t % 5));
      // Half the kills anywhere in a full enrolment, half early (log-uniform
      // from 20 us), where the lines are being written.
      const double span = std::max(full * 1.2e6, 1000.0);
      const double us = rng() % 2 == 0
                            ? std::uniform_real_distribution<double>(0, span)(rng)
                            : std::exp(std::uniform_real_distribution<double>(std::log(20.0), std::log(span))(rng));
      double took = 0;
      Enrolment& e = history.back();
      e.finished = EnrolInChild(e, std::chrono::microseconds(static_cast<long>(us)), &took);
      if (e.finished) {
        ++finished;
        full = took;
      } else {
        // Enrolments grow slower as the file grows: widen the window until
        // one finishes again, so that late moments (saving, renaming, the
        // label log) keep being hit.
        ++killed;
        full *= 1.15;
      }
      const std::string text = ReadFile(kFeatures);
      if (!e.finished && !text.empty() && text.back() != '\n') ++killed_with_partial_line;

      const std::set<int> labels = CheckFeatureFile(history);
      const int classes = ClassCountInChild();
      EXPECT_NE(classes, -1) << "the model file does not load";
      // The previous model, or the one trained on the file with this
      // enrolment's lines (killed after the rename).
      if (classes != model_classes) {
        EXPECT_EQ(classes, static_cast<int>(labels.size()));
      }
      const std::string model_now = ReadFile("./ruvo/omz_data/svm_net.yaml");
      if (!e.finished && model_now != model_before) ++model_replaced_while_killed;
      EXPECT_TRUE(e.finished || model_now == model_before || classes == static_cast<int>(labels.size()));
      model_before = model_now;
      model_classes = classes;
      if (HasFailure()) return;
    }
  }
  std::printf("trials %d: finished %d, killed %d (%d left a partial line, %d after the new model was in place)\n",
              kTrials, finished, killed, killed_with_partial_line, model_replaced_while_killed);
  EXPECT_GE(finished + killed, 200);
  EXPECT_GT(killed, 0);
}

// The repair itself, deterministically: a file ending in half a line (as a
// power cut or a kill can leave) gets the half line cut off, and the lines
// before it and the new enrolment read back exactly.
TEST(InterruptedEnrolment, PartialLastLineIsCutBeforeAppending) {
  TempWorkDir dir;
  Enrolment first = MakeEnrolment(1, 4), second = MakeEnrolment(2, 6);
  std::string text;
  for (const std::string& l : first.lines) text += l;
  const std::string half = second.lines[3].substr(0, second.lines[3].size() / 2);
  WriteFile(kFeatures, text + half);

  testing::internal::CaptureStdout();
  ASSERT_EQ(svm_zve_train(second.label, second.rows), 0);
  testing::internal::GetCapturedStdout();

  std::string expected = text;
  for (const std::string& l : second.lines) expected += l;
  EXPECT_EQ(ReadFile(kFeatures), expected);
  int classCount = 0;
  EXPECT_EQ(readEmbVecs(kFeatures, classCount).size(), 40u);
  EXPECT_EQ(classCount, 7);
}

}  // namespace
