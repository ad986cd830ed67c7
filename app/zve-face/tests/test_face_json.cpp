// The face writer every output shares (output/face_json): what it says of a
// stranger, of a named face and of a track not yet decided, and text that
// stays JSON whatever a name holds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "output/face_json.h"

using zvehost::Identity;
using zvehost::TrackEvent;

namespace {

Identity nearestCage(bool known) {
  Identity id;
  id.label = 3;
  id.name = "Cage";
  id.probability = 0.41;
  id.similarity = 0.39;
  id.known = known;
  id.rivalLabel = 0;
  id.rival = 0.12345;
  return id;
}

TEST(FaceJson, TheDecisionNamesOnlyAKnownFace) {
  const std::array<int, 4> box = {1, 2, 30, 40};
  EXPECT_EQ(zveout::identifiedFace(box, nearestCage(false)).text(),
            "{\"box\": [1, 2, 30, 40], \"known\": false, \"label\": null, \"name\": null, \"nearest_label\": 3, "
            "\"nearest_name\": \"Cage\", \"probability\": 0.4100, \"similarity\": 0.3900, \"rival_label\": 0, "
            "\"rival_similarity\": 0.1235}");
  const std::string named = zveout::identifiedFace(box, nearestCage(true)).text();
  EXPECT_NE(named.find("\"known\": true, \"label\": 3, \"name\": \"Cage\", \"nearest_label\": 3"), std::string::npos)
      << named;
  // Not yet decided: nobody, and no scores to mislead.
  EXPECT_EQ(zveout::identifiedFace(box, nearestCage(true), false).text(),
            "{\"box\": [1, 2, 30, 40], \"known\": false, \"label\": null, \"name\": null}");
  // Too poor to judge, or nobody enrolled: no nearest person either.
  Identity poor;
  poor.quality = "too small";
  const std::string p = zveout::identifiedFace(box, poor).text();
  EXPECT_NE(p.find("\"nearest_label\": null, \"nearest_name\": null"), std::string::npos) << p;
  EXPECT_NE(p.find("\"quality\": \"too small\""), std::string::npos) << p;
}

TEST(FaceJson, TrackEventsCarryTheClippedBoxAndTheirDecision) {
  const cv::Mat frame(48, 64, CV_8UC3);
  TrackEvent e{TrackEvent::Kind::kNamed, 7, cv::Rect2d(-5.4, 10.6, 100, 20), nearestCage(false)};
  zveout::Object o;
  zveout::addTrackEvent(o, e, frame);
  const std::string head =
      "{\"event\": \"named\", \"track\": 7, \"box\": [0, 11, 63, 31], \"known\": false, \"label\": null, ";
  EXPECT_EQ(o.text().substr(0, head.size()), head);
  e.kind = TrackEvent::Kind::kAppeared;
  zveout::Object appeared;
  zveout::addTrackEvent(appeared, e, cv::Mat());
  EXPECT_EQ(appeared.text(), "{\"event\": \"appeared\", \"track\": 7, \"box\": [-5, 11, 95, 31]}");
}

TEST(FaceJson, TextStaysJson) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"q\" \\ b", "\"a \\\"q\\\" \\\\ b\""},
      {"line\nbreak\ttab\x01\x7f", "\"line\\nbreak\\ttab\\u0001\\u007f\""},
      {"Andr\xc3\xa9 \xe6\x9d\x8e \xf0\x9f\x98\x80", "\"Andr\xc3\xa9 \xe6\x9d\x8e \xf0\x9f\x98\x80\""},
      // A lone continuation byte, a cut sequence, an overlong form and a
      // surrogate: each byte outside a character becomes U+FFFD.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(zveout::quoted(c.in), c.out) << c.in;
  zveout::Object o;
  o.add("nan", std::nan("")).add("inf", INFINITY).add("t", 0.5, 3);
  EXPECT_EQ(o.text(), "{\"nan\": null, \"inf\": null, \"t\": 0.500}");
}

}  // namespace
