// What every machine output of zve-face says about a face: detect's and
// identify's JSON files, watch's events, evaluate's decisions, the API and
// the MQTT events all write a face, a track event and a picture's result
// through these functions, so that they agree field for field.
//
// A decided face:
//   "box": [left, top, right, bottom]  picture pixels, clipped (clippedBox)
//   "known": true when named as an enrolled person
//   "label", "name": the decision: that person, or null for a stranger
//   "nearest_label", "nearest_name": the enrolled person nearest to the
//       face, known or not (null when nobody is enrolled or the face was
//       too poor to judge)
//   "probability", "similarity": the classifier's probability and the
//       similarity to nearest_label's enrolled faces
//   "rival_label", "rival_similarity": the next person by similarity
//       (null and -1 when there is none)
//   "quality": "too small" / "too blurred" when the face was not judged
// A face not yet decided (a new track) has only "known": false and null
// "label" and "name".
#ifndef ZVE_FACE_OUTPUT_FACE_JSON_H
#define ZVE_FACE_OUTPUT_FACE_JSON_H

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/recognition.h"
#include "host/tracker.h"

namespace zveout {

// A JSON string literal of s: quotes, backslashes and control characters
// escaped, UTF-8 characters as they are, any other byte as U+FFFD.
std::string quoted(const std::string& s);

// A JSON object built field by field, written in the order of the calls.
// Numbers that are not finite are written as null.
class Object {
 public:
  Object& add(const std::string& key, int value);
  Object& add(const std::string& key, long value);
  Object& add(const std::string& key, double value, int decimals = 4);
  Object& add(const std::string& key, bool value);
  Object& add(const std::string& key, const std::string& value);
  Object& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
  Object& addNull(const std::string& key);
  // A label, or null when it is negative (nobody).
  Object& addLabel(const std::string& key, int label);
  // A name, or null when it is empty.
  Object& addName(const std::string& key, const std::string& name);
  Object& addBox(const std::string& key, const std::array<int, 4>& box);
  // value is JSON text already (an array or an object of this writer).
  Object& addRaw(const std::string& key, std::string value);

  // {"key": value, ...} on one line.
  std::string text() const;
  // The fields one per line, and the faces one per line under "faces":
  // the layout of detect's and identify's JSON files.
  std::string pictureText(const std::vector<Object>& faces) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// [a, b, ...] of objects on one line.
std::string arrayText(const std::vector<Object>& objects);

// The decision fields above, for a face that was decided (identity holds
// the decision and its scores) or not yet.
void addIdentity(Object& o, const zvehost::Identity& identity, bool decided = true);

// A face identified in a picture: its box, then addIdentity.
Object identifiedFace(const std::array<int, 4>& box, const zvehost::Identity& identity, bool decided = true);

// A face found by the detector: its box (clipped to the picture), its box
// in the detector's frame ("frame_box") and the five landmarks rounded to
// pixels ("landmarks": [[x, y], ...]: eyes, nose, mouth corners, picture
// left first).
Object detectedFace(const zvehost::Face& face, const cv::Mat& picture);

// A track's event: "event", "track", "box" (clipped to the frame), and the
// decision for "named", and for "left" when the track had one.
void addTrackEvent(Object& o, const zvehost::TrackEvent& event, const cv::Mat& frame);
// Whether an event carries a decision.
bool decided(const zvehost::TrackEvent& event);

}  // namespace zveout

#endif  // ZVE_FACE_OUTPUT_FACE_JSON_H
