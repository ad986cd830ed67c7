// zve-face serve as one board of a site: its camera's events on the broker,
// and its gallery kept in step with the other boards' through one retained
// MQTT topic.
//
// Gallery sync: after every change made on this board (enrol, rename,
// remove, import) the board publishes its whole gallery bundle, retained, on
// the gallery topic; a board that receives a bundle different from its own
// gallery imports it with replace, as one change under the enrolment lock.
// The retained message is the site's gallery, so a board that starts (or
// comes back) takes it at once; the last change made anywhere wins.
#ifndef ZVE_FACE_SITE_SERVE_SITE_H
#define ZVE_FACE_SITE_SERVE_SITE_H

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
#include "site/site_options.h"

namespace zvesite {

struct ServeSiteOptions {
  SiteOptions site;                               // --mqtt and the rest
  bool gallerySync = false;                       // --gallery-sync
  std::string galleryTopic = "zve-face/gallery";  // --gallery-topic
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
  void run();

  ServeSiteOptions options_;
  std::function<bool(const std::function<void()>&)> runOnWorker_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<CameraEventSink> events_;
  MqttClient* client_ = nullptr;  // the events' connection, for the gallery

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string digest_;              // of this board's gallery as last published or imported
  std::optional<Gallery> pending_;  // the newest bundle received, not yet imported
  std::string pendingDigest_;
  long long imports_ = 0;
  bool stopping_ = false;
  std::thread importer_;
};

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_SERVE_SITE_H
