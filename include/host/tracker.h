// Faces followed from frame to frame: detections are matched to tracks by
// the overlap of their boxes with where each track is expected, a track
// lives on through a few frames without a detection, and each track is
// named by a vote over the identifications made of it. Pure logic on boxes
// and identities: no pictures, no video, no network; one frame at a time.
#ifndef ZVE_FACE_HOST_TRACKER_H
#define ZVE_FACE_HOST_TRACKER_H

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/recognition.h"

namespace zvehost {

struct TrackerOptions {
  // A detection continues a track when its box overlaps the track's
  // expected box by at least this intersection over union.
  double minOverlap = 0.3;
  // Frames a track is kept without a matching detection before it leaves.
  int maxMissed = 6;
  // A named track is identified again after this many frames...
  int reidentifyEvery = 24;
  // ...or as soon as its box area has grown by this factor since the last
  // identification (a face coming closer gives a better embedding).
  double growthToReidentify = 1.6;
  // The name is the majority of the last this many identifications.
  int voteWindow = 5;
};

// One face followed across frames.
struct Track {
  int id = 0;            // 1, 2, 3 ... in order of appearance
  cv::Rect2d box;        // the last matching detection's box
  cv::Point2d velocity;  // box centre motion per frame, smoothed
  long firstFrame = 0;   // frame numbers as given to update()
  long lastSeen = 0;
  int missed = 0;      // frames since the last matching detection
  int detections = 0;  // frames with a matching detection

  // The decision shown for this track: the vote's winner. Before the first
  // identification identified is false and identity is empty.
  bool identified = false;
  Identity identity;  // the winning result's label, name and known; probability and similarity averaged over its votes

  // Identification bookkeeping.
  std::deque<Identity> votes;  // the last voteWindow results, oldest first
  long lastIdentifiedFrame = -1;
  double identifiedArea = 0.0;  // box area at the last identification
  bool reacquired = false;      // matched again after missed frames, not identified since
};

// What happened to a track in one update or identification.
struct TrackEvent {
  enum class Kind { kAppeared, kNamed, kLeft };
  Kind kind;
  int track;
  cv::Rect2d box;
  Identity identity;  // for kNamed: the new decision; for kLeft: the last one
};

const char* eventName(TrackEvent::Kind kind);

// Intersection over union of two boxes (0 when either is empty).
double overlap(const cv::Rect2d& a, const cv::Rect2d& b);

class Tracker {
 public:
  explicit Tracker(TrackerOptions options = {});

  // Matches one frame's detections to the tracks (frame numbers increase by
  // one per call; a skipped number counts as missed frames). Returns, for
  // each detection in order, the id of the track it now belongs to: a
  // continued track or a new one. Tracks without a detection for more than
  // maxMissed frames leave. Appearances and departures are queued as events.
  std::vector<int> update(long frame, const std::vector<cv::Rect2d>& detections);

  // Continues tracks the caller measured itself in this frame (each face
  // found again where its track was expected): each listed track takes its
  // box as if a detection had matched it. Tracks not listed are not looked
  // at in this frame: neither seen nor missed (the next update() counts
  // every frame since each was last seen). Unknown ids are ignored; no
  // track appears or leaves.
  void follow(long frame, const std::vector<std::pair<int, cv::Rect2d>>& found);

  // The track wants an identification in the current frame: it has just
  // appeared or come back after missed frames, its last one is
  // reidentifyEvery frames old, or its face has grown clearly larger. Only
  // tracks matched in the current frame want one (false for unknown ids).
  bool wantsIdentity(int id) const;

  // Records an identification of the track's face in the current frame and
  // votes again. A "named" event is queued when the decision (who, or
  // unknown) changes. A track that came back after missed frames and gets
  // a different answer than before starts its vote anew: it may be someone
  // else who stepped in where the other person was.
  void addIdentity(int id, const Identity& result);

  // Live tracks in order of appearance (those missed this frame included).
  const std::vector<Track>& tracks() const { return tracks_; }
  // The live track with this id, or nullptr.
  const Track* find(int id) const;
  // Where the track's face is expected in frame: its box moved on by its
  // velocity for the frames since it was last seen.
  static cv::Rect2d expectedBox(const Track& t, long frame);

  // Ends every live track ("left" events), e.g. when the video ends.
  void finish();

  // The events queued since the last call, in the order they happened.
  std::vector<TrackEvent> takeEvents();

  const TrackerOptions& options() const { return options_; }

 private:
  Track* findMutable(int id);
  // A track seen again in `frame` with this box.
  static void continueTrack(Track& track, const cv::Rect2d& box, long frame);
  void vote(Track& t);

  TrackerOptions options_;
  std::vector<Track> tracks_;
  std::vector<TrackEvent> events_;
  long frame_ = -1;
  int nextId_ = 1;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_TRACKER_H
