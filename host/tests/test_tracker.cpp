// The tracker on small synthetic box sequences, and its vote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tracker.h"

using namespace zvehost;

namespace {

cv::Rect2d box(double x, double y, double side = 80) { return cv::Rect2d(x, y, side, side); }

Identity person(int label, double probability = 0.9) {
  Identity id;
  id.label = label;
  id.name = "person " + std::to_string(label);
  id.probability = probability;
  id.similarity = 0.7;
  id.known = true;
  return id;
}

Identity stranger(int nearest = 0) {
  Identity id = person(nearest, 0.3);
  id.known = false;
  return id;
}

std::string kinds(const std::vector<TrackEvent>& events) {
  std::string s;
  for (const TrackEvent& e : events)
    s += std::string(s.empty() ? "" : " ") + eventName(e.kind) + std::to_string(e.track);
  return s;
}

}  // namespace

TEST(Tracker, OverlapOfBoxes) {
  EXPECT_DOUBLE_EQ(overlap(box(0, 0), box(0, 0)), 1.0);
  EXPECT_DOUBLE_EQ(overlap(box(0, 0), box(80, 0)), 0.0);  // touching edges
  EXPECT_NEAR(overlap(box(0, 0), box(40, 0)), 3200.0 / 9600.0, 1e-12);
  EXPECT_DOUBLE_EQ(overlap(box(0, 0), cv::Rect2d(10, 10, 0, 5)), 0.0);  // empty box
}

TEST(Tracker, KeepsIdentityThroughMissedFramesAndDropsItAfterTooMany) {
  TrackerOptions o;
  o.maxMissed = 3;
  Tracker tracker(o);
  long frame = 0;
  // A face drifting right 4 px a frame, with detections missing in frames
  // 5 and 8-10 (three in a row: still the same face).
  std::vector<int> seen;
  for (; frame < 14; ++frame) {
    const bool missing = frame == 5 || (frame >= 8 && frame <= 10);
    const auto ids = tracker.update(
        frame, missing ? std::vector<cv::Rect2d>{} : std::vector<cv::Rect2d>{box(100 + 4.0 * frame, 50)});
    if (!missing) {
      ASSERT_EQ(ids.size(), 1u);
      seen.push_back(ids[0]);
    } else {
      ASSERT_EQ(tracker.tracks().size(), 1u) << "frame " << frame;
    }
  }
  EXPECT_EQ(seen, std::vector<int>(seen.size(), 1));
  EXPECT_EQ(kinds(tracker.takeEvents()), "appeared1");
  // Four frames without it: gone; the same place later is a new track.
  for (int k = 0; k < 4; ++k) tracker.update(frame++, {});
  EXPECT_TRUE(tracker.tracks().empty());
  EXPECT_EQ(tracker.update(frame++, {box(160, 50)}), std::vector<int>{2});
  EXPECT_EQ(kinds(tracker.takeEvents()), "left1 appeared2");
}

TEST(Tracker, TwoFacesCrossing) {
  // A walks right, B walks left 10 px lower; their boxes overlap for
  // several frames, and B, hidden behind A, is not detected for two of them.
  Tracker tracker;
  int idA = 0, idB = 0;
  for (long f = 0; f <= 30; ++f) {
    const cv::Rect2d a = box(20 + 10.0 * f, 100), b = box(320 - 10.0 * f, 110);
    const bool bHidden = f == 15 || f == 16;
    std::vector<cv::Rect2d> detections = {b, a};  // detector order need not follow the tracks
    if (bHidden) detections.erase(detections.begin());
    const auto ids = tracker.update(f, detections);
    if (f == 0) {
      idB = ids[0];
      idA = ids[1];
      ASSERT_NE(idA, idB);
      continue;
    }
    if (bHidden) {
      EXPECT_EQ(ids, std::vector<int>{idA}) << "frame " << f;
    } else {
      EXPECT_EQ(ids, (std::vector<int>{idB, idA})) << "frame " << f;
    }
  }
  EXPECT_EQ(kinds(tracker.takeEvents()), "appeared1 appeared2");
}

TEST(Tracker, ReidentifiesOnAppearanceScheduleGrowthAndReturn) {
  TrackerOptions o;
  o.reidentifyEvery = 8;
  o.voteWindow = 3;
  o.growthToReidentify = 1.5;
  Tracker tracker(o);
  long f = 0;
  auto step = [&](const cv::Rect2d& b) { return tracker.update(f++, {b})[0]; };
  int id = step(box(100, 100));
  EXPECT_TRUE(tracker.wantsIdentity(id));  // just appeared
  EXPECT_FALSE(tracker.wantsIdentity(id + 1));
  tracker.addIdentity(id, person(3));
  // A young vote (fewer than 3 results) asks every 8 / 4 = 2 frames.
  std::vector<long> asked;
  for (int k = 0; k < 20; ++k) {
    id = step(box(100, 100));
    if (tracker.wantsIdentity(id)) {
      asked.push_back(f - 1);
      tracker.addIdentity(id, person(3));
    }
  }
  EXPECT_EQ(asked, (std::vector<long>{2, 4, 12, 20}));
  // Growing by 1.5 in area asks at once.
  id = step(box(100, 100, 80 * 1.25));
  EXPECT_TRUE(tracker.wantsIdentity(id));
  tracker.addIdentity(id, person(3));
  // A missed frame, then back: asks again; a track missed this frame never does.
  tracker.update(f++, {});
  EXPECT_FALSE(tracker.wantsIdentity(id));
  id = step(box(100, 100, 100));
  EXPECT_TRUE(tracker.wantsIdentity(id));
}

TEST(Tracker, VoteKeepsTheNameThroughStrayResults) {
  struct Case {
    const char* what;
    std::vector<Identity> results;
    int finalKey;     // label of the decision, -1 for unknown
    int namedEvents;  // how often the decision changed (the first one included)
  };
  const std::vector<Case> cases = {
      {"steady", {person(1), person(1), person(1)}, 1, 1},
      {"one stray among five", {person(1), person(1), person(2), person(1), person(1)}, 1, 1},
      {"a tie keeps the name", {person(1), person(2)}, 1, 1},
      {"stray stranger results", {person(1), stranger(), person(1), stranger(), person(1)}, 1, 1},
      {"a wrong first answer is outvoted", {person(2), person(1), person(1)}, 1, 2},
      {"someone else for good", {person(1), person(1), person(2), person(2), person(2), person(2)}, 2, 2},
      {"stranger throughout", {stranger(4), stranger(1), stranger(4)}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackerOptions o;
    o.voteWindow = 5;
    Tracker tracker(o);
    const int id = tracker.update(0, {box(0, 0)})[0];
    tracker.takeEvents();
    for (const Identity& r : c.results) tracker.addIdentity(id, r);
    const Track* t = tracker.find(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->identity.known ? t->identity.label : -1, c.finalKey);
    int named = 0;
    for (const TrackEvent& e : tracker.takeEvents()) named += e.kind == TrackEvent::Kind::kNamed;
    EXPECT_EQ(named, c.namedEvents);
  }
}

TEST(Tracker, VoteAveragesTheWinnersProbability) {
  Tracker tracker;
  const int id = tracker.update(0, {box(0, 0)})[0];
  tracker.addIdentity(id, person(1, 0.8));
  tracker.addIdentity(id, person(2, 0.99));
  tracker.addIdentity(id, person(1, 0.6));
  EXPECT_EQ(tracker.find(id)->identity.label, 1);
  EXPECT_NEAR(tracker.find(id)->identity.probability, 0.7, 1e-12);
}

TEST(Tracker, SomeoneElseArrivingWhereAFaceJustLeft) {
  // A leaves; within the frames a track is kept, B steps in at the same
  // place. The track continues, but its first answer after the gap is B's
  // and the vote starts anew: no stale name for B.
  Tracker tracker;
  long f = 0;
  int id = tracker.update(f++, {box(200, 100)})[0];
  for (int k = 0; k < 5; ++k) tracker.addIdentity(id, person(1));
  tracker.update(f++, {});
  tracker.update(f++, {});
  id = tracker.update(f++, {box(204, 102)})[0];
  ASSERT_TRUE(tracker.wantsIdentity(id));
  tracker.addIdentity(id, person(2));
  EXPECT_EQ(tracker.find(id)->identity.label, 2);
  EXPECT_EQ(tracker.find(id)->votes.size(), 1u);
  // The same person coming back keeps the vote.
  tracker.update(f++, {});
  id = tracker.update(f++, {box(204, 102)})[0];
  tracker.addIdentity(id, person(2));
  EXPECT_EQ(tracker.find(id)->votes.size(), 2u);
}

TEST(Tracker, FinishEndsEveryTrack) {
  Tracker tracker;
  tracker.update(0, {box(0, 0), box(300, 0)});
  tracker.takeEvents();
  tracker.finish();
  EXPECT_EQ(kinds(tracker.takeEvents()), "left1 left2");
  EXPECT_TRUE(tracker.tracks().empty());
}
