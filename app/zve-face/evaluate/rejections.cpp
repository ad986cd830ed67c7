#include "evaluate/rejections.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>

#include "evaluate/scratch.h"
#include "host/files.h"
#include "host/people.h"
#include "host/recognition.h"
#include "host/visitors.h"

namespace fs = std::filesystem;
using namespace zvehost;

namespace zvecli {

namespace {

struct RejectionCounts {
  int strangers = 0, falseBefore = 0, falseAfter = 0;  // the later half of the stranger's probes
  int rejected = 0;                                    // false accepts of the earlier half, rejected
  int genuine = 0, trueBefore = 0, trueAfter = 0;      // the enrolled people's probes
};

RejectionCounts measure(const std::vector<Person>& people, const std::vector<ProbeFace>& faces,
                        const DecisionThresholds& t) {
  RejectionCounts total;
  for (const Person& stranger : people) {
    std::vector<const ProbeFace*> own, others;
    for (const ProbeFace& f : faces) {
      if (!f.problem.empty() || f.truth < 0) continue;
      (f.truth == stranger.label ? own : others).push_back(&f);
    }
    if (own.size() < 2 || people.size() < 2) continue;
    // A scratch working folder, current while it lives, with the library's
    // training lines kept off standard output.
    const ScratchFolder scratch;
    const StdoutSilenced quiet;
    for (const Person& p : people) {
      if (p.label != stranger.label) enrolPerson(p.label, p.name, p.samples);
    }
    const size_t half = own.size() / 2;
    auto count = [&](const Recogniser& r, RejectionCounts& c, bool before) {
      for (size_t i = half; i < own.size(); ++i) {
        if (r.identify(own[i]->embedding).known) ++(before ? c.falseBefore : c.falseAfter);
      }
      for (const ProbeFace* f : others) {
        const Identity id = r.identify(f->embedding);
        if (id.known && id.label == f->truth) ++(before ? c.trueBefore : c.trueAfter);
      }
    };
    RejectionCounts c;
    c.strangers = static_cast<int>(own.size() - half);
    c.genuine = static_cast<int>(others.size());
    {
      const Recogniser before(t);
      count(before, c, true);
      std::map<int, std::vector<Embedding>> wrong;
      for (size_t i = 0; i < half; ++i) {
        const Identity id = before.identify(own[i]->embedding);
        if (id.known) wrong[id.label].push_back(own[i]->embedding);
      }
      for (const auto& [label, embeddings] : wrong) {
        addRejection(label, embeddings);
        c.rejected += static_cast<int>(embeddings.size());
      }
    }
    const Recogniser after(t);
    count(after, c, false);
    total.strangers += c.strangers;
    total.falseBefore += c.falseBefore;
    total.falseAfter += c.falseAfter;
    total.rejected += c.rejected;
    total.genuine += c.genuine;
    total.trueBefore += c.trueBefore;
    total.trueAfter += c.trueAfter;
  }
  return total;
}

}  // namespace

void printRejections(const std::vector<Person>& people, const std::vector<ProbeFace>& faces,
                     const DecisionThresholds& t) {
  std::cout
      << "\nnot this person: each person in turn the stranger (not enrolled), the false accepts of the\n"
         "earlier half of their probes rejected, the later half identified before and after\n"
         "| similarity | rejected | stranger faces | false accepts before | after | true accepts before | after |\n"
         "|---|---|---|---|---|---|---|\n";
  for (double lower : {0.0, 0.1, 0.2, 0.3}) {
    DecisionThresholds at = t;
    at.similarity = t.similarity - lower;
    const RejectionCounts c = measure(people, faces, at);
    std::cout << std::fixed << std::setprecision(2) << "| " << at.similarity << " | " << c.rejected << " | "
              << c.strangers << " | " << c.falseBefore << " | " << c.falseAfter << " | " << c.trueBefore << " of "
              << c.genuine << " | " << c.trueAfter << " |\n";
  }
}

}  // namespace zvecli
