// The open-set decision on small synthetic galleries (no networks): people
// are enrolled through the library's classifier in a scratch working folder
// and probed with embeddings placed where the rule has to decide.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "host/files.h"
#include "host/people.h"
#include "host/recognition.h"

using namespace zvehost;
namespace fs = std::filesystem;

namespace {

// A fresh working folder, current while the object lives.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/zve-decision-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(path_);
    ensureDataDir();
  }
  ~ScratchFolder() {
    fs::current_path(previous_);
    fs::remove_all(path_);
  }

 private:
  fs::path path_, previous_;
};

Embedding axis(int k) {
  Embedding e{};
  e[static_cast<size_t>(k)] = 1.0f;
  return e;
}

// a * x + b * y, for building probes at a chosen cosine.
Embedding mix(double a, const Embedding& x, double b, const Embedding& y) {
  Embedding e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<float>(a * x[i] + b * y[i]);
  return e;
}

// 20 samples around centre (unit length), each dimension moved by noise.
std::vector<Embedding> around(const Embedding& centre, double noise, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, noise);
  std::vector<Embedding> samples(kEnrolSamples, centre);
  for (Embedding& s : samples) {
    for (float& x : s) x = static_cast<float>(x + n(rng));
  }
  return samples;
}

TEST(Decision, ScoresAtExactlyTheThresholdsAreKnown) {
  struct Case {
    double probability, similarity, rival;
    bool known;
  };
  DecisionThresholds t;
  t.probability = 0.5;
  t.similarity = 0.625;
  t.margin = 0.125;
  const double below = std::nextafter(0.625, 0.0);
  const Case cases[] = {
      {0.5, 0.625, 0.5, true},                        // every score exactly at its threshold
      {std::nextafter(0.5, 0.0), 0.625, 0.5, false},  // probability just below
      {0.5, below, -1.0, false},                      // similarity just below
      {0.5, 0.625, std::nextafter(0.5, 1.0), false},  // rival just too close
      {1.0, 0.625, -1.0, true},                       // nobody else enrolled
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isKnown(c.probability, c.similarity, c.rival, t), c.known)
        << c.probability << " " << c.similarity << " " << c.rival;
  }
}

TEST(Decision, RecogniserNamesAProbeExactlyAtTheThresholds) {
  ScratchFolder folder;
  enrolPerson(0, "Ada", std::vector<Embedding>(kEnrolSamples, axis(0)));
  enrolPerson(1, "Ben", std::vector<Embedding>(kEnrolSamples, axis(1)));
  Recogniser measure(DecisionThresholds{});
  ASSERT_TRUE(measure.ready());
  const Identity first = measure.identify(axis(0));
  ASSERT_EQ(first.label, 0);
  ASSERT_EQ(first.similarity, 1.0);  // the probe is an enrolled embedding
  ASSERT_EQ(first.rival, 0.0);       // orthogonal to Ben
  DecisionThresholds exact;
  exact.probability = first.probability;
  exact.similarity = 1.0;
  exact.margin = 1.0;
  Recogniser atThresholds(exact);
  const Identity id = atThresholds.identify(axis(0));
  EXPECT_TRUE(id.known);
  EXPECT_EQ(id.name, "Ada");
  exact.similarity = std::nextafter(1.0, 2.0);
  atThresholds.setThresholds(exact);
  EXPECT_FALSE(atThresholds.identify(axis(0)).known);
}

TEST(Decision, OnePersonEnrolledDoesNotNameEveryone) {
  ScratchFolder folder;
  enrolPerson(3, "Cleo", around(axis(0), 0.01, 1));
  Recogniser recogniser;
  const Identity stranger = recogniser.identify(mix(0.3, axis(0), 0.95, axis(9)));
  EXPECT_EQ(stranger.label, 3);
  EXPECT_DOUBLE_EQ(stranger.probability, 1.0);  // the classifier alone would name anyone
  EXPECT_EQ(stranger.rivalLabel, -1);
  EXPECT_FALSE(stranger.known);
  const Identity cleo = recogniser.identify(mix(0.95, axis(0), 0.3, axis(9)));
  EXPECT_TRUE(cleo.known);
  EXPECT_EQ(cleo.name, "Cleo");
}

TEST(Decision, StrangerNearOnePersonIsUnknown) {
  ScratchFolder folder;
  enrolPerson(0, "Ada", around(axis(0), 0.01, 2));
  enrolPerson(1, "Ben", around(axis(1), 0.01, 3));
  Recogniser recogniser;
  // Closer to Ada than to Ben, but far from both: the classifier still
  // picks Ada with a high probability.
  const Identity stranger = recogniser.identify(mix(0.45, axis(0), std::sqrt(1 - 0.45 * 0.45), axis(20)));
  EXPECT_EQ(stranger.label, 0);
  EXPECT_GT(stranger.probability, 0.55);
  EXPECT_LT(stranger.similarity, 0.5);
  EXPECT_FALSE(stranger.known);
  const Identity ben = recogniser.identify(mix(0.1, axis(0), 0.9, axis(1)));
  EXPECT_TRUE(ben.known);
  EXPECT_EQ(ben.label, 1);
  EXPECT_EQ(ben.rivalLabel, 0);
}

TEST(Decision, FaceBetweenTwoSimilarPeopleIsUnknown) {
  ScratchFolder folder;
  const Embedding ada = axis(0);
  const Embedding ben = mix(0.9, axis(0), std::sqrt(1 - 0.81), axis(1));  // cosine 0.9 to Ada
  enrolPerson(0, "Ada", around(ada, 0.005, 4));
  enrolPerson(1, "Ben", around(ben, 0.005, 5));
  // Someone unlike both, after them: the rival is the highest other score,
  // not the last or the lowest.
  enrolPerson(2, "Cy", around(axis(7), 0.005, 6));
  Recogniser recogniser;
  const Identity between = recogniser.identify(mix(1.0, ada, 1.0, ben));
  EXPECT_GT(between.similarity, 0.9);  // close to both...
  EXPECT_LT(std::fabs(between.similarity - between.rival), 0.05);
  EXPECT_EQ(between.rivalLabel, between.label == 0 ? 1 : 0);
  EXPECT_FALSE(between.known);  // ...so neither is named
  const Identity onAda = recogniser.identify(ada);
  EXPECT_TRUE(onAda.known);
  EXPECT_EQ(onAda.label, 0);
  EXPECT_GT(onAda.similarity - onAda.rival, 0.05);
  const Identity onBen = recogniser.identify(ben);
  EXPECT_TRUE(onBen.known);
  EXPECT_EQ(onBen.label, 1);
}

TEST(Decision, SimilaritiesListEveryPersonBestFirst) {
  ScratchFolder folder;
  enrolPerson(0, "Ada", around(axis(0), 0.01, 6));
  enrolPerson(4, "Eve", around(axis(1), 0.01, 7));
  enrolPerson(9, "Ian", around(axis(2), 0.01, 8));
  Recogniser recogniser;
  const auto scores = recogniser.similarities(mix(0.2, axis(0), 0.9, axis(2)));
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].label, 9);
  EXPECT_EQ(scores[1].label, 0);
  EXPECT_EQ(scores[2].label, 4);
  EXPECT_GT(scores[0].similarity, scores[1].similarity);
}

TEST(Thresholds, FileRoundTripAndRefusals) {
  ScratchFolder folder;
  DecisionThresholds t;
  t.probability = 0.125;
  t.similarity = 0.6180339887;
  t.margin = 0.07;
  writeThresholds(kThresholdsFile, t, CropMode::kSquare);
  CropMode crop = CropMode::kAligned;
  const DecisionThresholds back = workingThresholds(&crop);
  EXPECT_EQ(back.probability, t.probability);
  EXPECT_EQ(back.similarity, t.similarity);
  EXPECT_EQ(back.margin, t.margin);
  EXPECT_EQ(crop, CropMode::kSquare);

  const char* const bad[] = {"similarity\n", "similarity 0.5 0.6\n", "similarity 1.5\n", "probability -0.1\n",
                             "margin x\n",   "threshold 0.5\n",      "crop round\n"};
  for (const char* text : bad) {
    std::ofstream(kThresholdsFile, std::ios::trunc) << "# saved\nprobability 0.2\n" << text;
    try {
      readThresholds(kThresholdsFile);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
  }
  std::ofstream(kThresholdsFile, std::ios::trunc) << "similarity 0.7  # only this\n";
  const DecisionThresholds partial = readThresholds(kThresholdsFile);
  EXPECT_EQ(partial.similarity, 0.7);
  EXPECT_EQ(partial.probability, DecisionThresholds{}.probability);
}

}  // namespace
