// zve-face serve as one board of a site: its camera's events on the broker,
// and its gallery kept in step with the other boards' through one retained
// MQTT topic.
//
// Gallery sync: after every change made on this board (enrol, rename,
// remove, import) the board publishes its whole gallery bundle, sealed with
// the site's key and retained, on the gallery topic; a board that receives
// a bundle different from its own gallery merges it (importGallery: the
// newer version of each person, removals followed), as one change under the
// enrolment lock, and publishes the merge when it holds more than the
// bundle. The retained message is the site's gallery, so a board that
// starts (or comes back) takes it at once. A message that is not sealed
// with the key, larger than a sealed bundle may be, or of an older
// generation than one seen is dropped with one log line, and the board
// publishes its own gallery over it, so that a board joining later does not
// find it there.
#ifndef ZVE_FACE_SITE_SERVE_SITE_H
#define ZVE_FACE_SITE_SERVE_SITE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/recognition.h"
#include "host/tracker.h"
#include "site/camera_events.h"
#include "site/gallery.h"
#include "site/seal.h"
#include "site/site_options.h"

namespace zvesite {

struct ServeSiteOptions {
  SiteOptions site;                               // --mqtt and the rest
  bool gallerySync = false;                       // --gallery-sync
  std::string galleryTopic = "zve-face/gallery";  // --gallery-topic
  std::string galleryKey;                         // --gallery-key FILE
};

class ServeSite {
 public:
  // runOnWorker runs a job on the thread that calls the library and waits
  // for it; it returns false when the job was refused (a full queue) and is
  // tried again later. Connects to the broker (throws MqttStartError).
  ServeSite(ServeSiteOptions options, std::function<bool(const std::function<void()>&)> runOnWorker,
            std::function<void(const std::string&)> log);
  ~ServeSite();
  ServeSite(const ServeSite&) = delete;
  ServeSite& operator=(const ServeSite&) = delete;

  // The camera's tracker events of one frame (on the worker thread, in
  // order); picture is that frame.
  void trackEvents(const std::vector<zvehost::TrackEvent>& events, const cv::Mat& picture);
  // The camera's state changed, on the camera's thread: it dropped or was
  // lost (streaming false: availability "offline"), or it delivers again
  // after a gap of gapSeconds and that many reopening attempts (a "gap"
  // event, and "online").
  void cameraState(bool streaming, double gapSeconds, int attempts);
  // An unknown visitor the camera saw: a new group or one seen again.
  void visitor(long long group, int count, bool newGroup, const std::string& jpeg) {
    if (events_) events_->visitor(group, count, newGroup, jpeg);
  }
  // A change made on this board, on the worker thread, after it was made:
  // publishes the gallery when gallery sync is on.
  void changedHere();

  // Bundles taken from the site and imported here.
  long long imports() const;

 private:
  void received(const std::string& payload);
  // The importer's thread: run() waits for work and does one of the two
  // below, with mutex_ held (each lets go of it around the worker's job).
  void run();
  void heal(std::unique_lock<std::mutex>& lock);
  void importPending(std::unique_lock<std::mutex>& lock);
  // The worker's job for one bundle: what to log ("" when nothing changed)
  // and whether this board's gallery was published over it.
  void importBundle(const Gallery& g, const std::string& digest, std::string& outcome, bool& published);
  // Publishes this board's gallery, sealed, under a new generation.
  void publishGallery();
  void tellPeople();

  ServeSiteOptions options_;
  std::function<bool(const std::function<void()>&)> runOnWorker_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<CameraEventSink> events_;
  MqttClient* client_ = nullptr;  // the events' connection, for the gallery
  SiteKey key_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string digest_;              // of this board's gallery as last published or imported
  std::optional<Gallery> pending_;  // the newest bundle received, not yet imported
  std::string pendingDigest_;
  long long imports_ = 0;
  bool heal_ = false;  // the topic holds a message refused here: publish this board's gallery over it
  // The last such publication: at most one each 30 s, so that two boards
  // given different keys do not answer each other without end.
  std::chrono::steady_clock::time_point lastHeal_{};
  bool stopping_ = false;
  std::thread importer_;
};

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_SERVE_SITE_H
