// zve-face watch: the faces of a video file, a camera or a stream, followed
// from frame to frame and named, into an annotated video and a JSON-lines
// record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "host/face_follower.h"
#include "host/files.h"
#include "host/video_source.h"
#include "lightened_zve.h"
#include "output/face_json.h"
#include "site/camera_events.h"
#include "video/visitor_watch.h"
#include "site/site_options.h"
#include "site/url.h"
#include "video/video_commands.h"
#include "video/handover.h"
#include "video/video_common.h"

using namespace zvehost;

namespace zvecli {

const char* const kWatchUsage =
    "  zve-face watch [--out FILE.mp4] [--events FILE.jsonl] [--crop MODE] [--threshold P]\n"
    "                 [--similarity S] [--margin M] [--from S] [--to S] [--reconnect N]\n"
    "                 [--detect-every N] [--quiet] [--mqtt URL ...] [--rtsp-transport tcp|udp]\n"
    "                 SOURCE\n"
    "      follows and names the faces of a video file, a camera (/dev/videoN or N) or a\n"
    "      stream URL (rtsp://, http://); writes the annotated video and one JSON line per\n"
    "      frame and event; Ctrl-C stops and keeps what was written; the decision and\n"
    "      the crop as for identify; the full detection cascade every N frames (default\n"
    "      12), each face followed in between\n";

namespace {

// A file's run whose outputs are complete but whose MQTT messages did not
// all reach the broker (docs/site.md).
constexpr int kExitNotDelivered = 4;

struct WatchOptions {
  std::string out, events, source;
  DecisionOptions decision;  // unset: the working folder's
  std::optional<CropMode> crop;
  bool quiet = false;
  double from = 0, to = -1;
  long long reconnect = 6;
  long long detectEvery = kDefaultDetectEvery;
  zvesite::SiteOptions site;
  VisitorWatchOptions visitors;
};

// False when --help was asked for.
bool parseWatch(int argc, char** argv, int first, WatchOptions& o) {
  CLI::App app{"", "zve-face watch"};
  setUpCommand(app, kWatchUsage);
  addOut(app, o.out, "FILE", "the annotated video (.mp4, .avi, .mkv or .mov)");
  app.add_option("--events", o.events, "one JSON line per frame and event")->type_name("FILE");
  addCrop(app, o.crop);
  addDecision(app, o.decision);
  addSeconds(app, "--from", o.from, "start this far into a file (seconds or M:SS)");
  addSeconds(app, "--to", o.to, "stop this far into a file (seconds or M:SS)");
  addWhole(app, "--reconnect", o.reconnect, 0, 1000, "attempts to reopen a lost stream (default 6)",
           "--reconnect takes a count of attempts");
  addDetectEvery(app, o.detectEvery, std::to_string(kDefaultDetectEvery));
  app.add_flag("--quiet", o.quiet, "no progress on stderr");
  zvesite::addSiteOptions(app, o.site);
  addVisitorOptions(app, o.visitors);
  std::vector<std::string> args;
  app.add_option("SOURCE", args, "video file, camera (/dev/videoN or N) or stream URL");
  if (!parseCommand(app, argc, argv, first)) return false;
  if (args.size() != 1) throw UsageError("watch takes one SOURCE", app.help());
  o.source = args[0];
  try {
    zvesite::checkSiteOptions(o.site);
  } catch (const UsageError& e) {
    throw UsageError(e.what(), app.help());
  }
  if (o.to >= 0 && o.to <= o.from) throw UsageError("--to must come after --from");
  if (!o.out.empty()) {
    const std::string ext = o.out.size() > 4 ? o.out.substr(o.out.size() - 4) : "";
    if (ext != ".mp4" && ext != ".avi" && ext != ".mkv" && ext != ".mov") {
      throw UsageError("--out writes a video: FILE.mp4 (or .avi, .mkv, .mov), not '" + o.out + "'");
    }
  }
  return true;
}

// The caption and colour of a track: not yet identified (grey, with the
// reason when its face was too poor to judge), a name (green) or a stranger
// (orange), with the similarity the decision rests on.
void describe(const Track& t, const std::string& quality, std::string& caption, cv::Scalar& colour) {
  std::ostringstream c;
  c << "#" << t.id << " ";
  if (!t.identified) {
    // An empty quality means no complaint about the face was reported, so the caption shows dots
    // while the track waits to be identified.
    c << (quality.empty() ? std::string("...") : quality);
    colour = cv::Scalar(190, 190, 190);
  } else {
    c << (t.identity.known ? t.identity.name : std::string("unknown")) << " sim " << std::fixed << std::setprecision(2)
      << t.identity.similarity;
    colour = t.identity.known ? cv::Scalar(0, 220, 0) : cv::Scalar(0, 140, 255);
  }
  caption = c.str();
}

// Output video writer: H.264 when the FFmpeg build has an encoder for it,
// MPEG-4 part 2 otherwise (.avi: Motion JPEG).
bool openWriter(cv::VideoWriter& writer, const std::string& path, double fps, cv::Size size) {
  const bool avi = path.size() > 4 && path.substr(path.size() - 4) == ".avi";
  const std::vector<int> codecs =
      avi ? std::vector<int>{cv::VideoWriter::fourcc('M', 'J', 'P', 'G')}
          : std::vector<int>{cv::VideoWriter::fourcc('a', 'v', 'c', '1'), cv::VideoWriter::fourcc('m', 'p', '4', 'v')};
  for (int codec : codecs) {
    try {
      if (writer.open(path, cv::CAP_FFMPEG, codec, fps, size, true) && writer.isOpened()) return true;
    } catch (const cv::Exception&) {
    }
  }
  return false;
}

// The source opened; its errors name it as shown, without a user and
// password.
std::unique_ptr<VideoSource> openSource(const WatchOptions& o, const std::string& shown) {
  VideoSourceOptions sourceOptions;
  sourceOptions.reconnectAttempts = static_cast<int>(o.reconnect);
  sourceOptions.stop = &gStopRequested;
  sourceOptions.shownAs = shown;
  try {
    return std::make_unique<VideoSource>(o.source, sourceOptions);
  } catch (const HostError& e) {
    std::string why = e.what();
    for (size_t at = why.find(o.source); at != std::string::npos && shown != o.source; at = why.find(o.source)) {
      why.replace(at, o.source.size(), shown);
    }
    throw HostError(why);
  }
}

// The source's size, frame rate and length on stderr, and a note when it
// is too small to find faces in reliably.
void describeSource(const VideoSource& source, const std::string& shown) {
  std::cerr << "zve-face: " << shown << ": " << source.width() << " x " << source.height() << ", "
            << (source.fps() > 0 ? std::to_string(static_cast<int>(std::lround(source.fps()))) + " fps"
                                 : std::string("frame rate unknown (25 fps assumed)"));
  if (source.frameCount() > 0) std::cerr << ", " << source.frameCount() << " frames";
  std::cerr << "\n";
  if (std::min(source.width(), source.height()) < 200) {
    std::cerr << "zve-face: note: a " << source.width() << " x " << source.height()
              << " video is enlarged for detection; small faces in it will not be found or named reliably\n";
  }
}

// The frames a file's part holds, for the progress line; -1 when unknown
// (a live source, or a file that does not say).
long framesToProcess(const WatchOptions& o, const VideoSource& source, bool live, double fps) {
  if (live || source.frameCount() <= 0) return -1;
  const double end = o.to >= 0 ? std::min(o.to * fps, static_cast<double>(source.frameCount()))
                               : static_cast<double>(source.frameCount());
  return std::max(1L, static_cast<long>(std::lround(end - o.from * fps)));
}

// The files a run writes, each under a temporary name until it is
// complete: the events (opened at once) and the annotated video (opened
// with its first frame, whose size it takes).
struct WatchOutputs {
  std::unique_ptr<PendingFile> videoFile, eventsFile;
  std::ofstream events;
  cv::VideoWriter writer;
  long written = 0;  // frames written to the video, repeats included

  explicit WatchOutputs(const WatchOptions& o) {
    if (o.events.empty()) return;
    eventsFile.reset(new PendingFile(o.events));
    events.open(eventsFile->temporary(), std::ios::trunc);
    if (!events) throw HostError(o.events + ": cannot write the events file");
  }
};

// Decoding and writing the annotated video run on threads of their own,
// a few frames ahead and behind: with the cascade run on few frames they
// are most of a frame's time (docs/video.md). The library stays on the
// command's thread.
struct Decoded {
  VideoSource::Read read = VideoSource::Read::kEnd;
  cv::Mat frame;
  double time = 0;
  bool hasGap = false;
  SourceGap gap;
};
struct Annotated {
  cv::Mat frame;
  long copies = 0;
};

// The frames of a run, followed and named, into the events, the annotated
// video and the broker; and how the run ended.
class WatchLoop {
 public:
  WatchLoop(const WatchOptions& o, const std::string& shown, VideoSource& source, FaceFollower& follower,
            VisitorRecorder* visitors, zvesite::CameraEventSink* sink, WatchOutputs& out)
      : o_(o),
        shown_(shown),
        source_(source),
        follower_(follower),
        visitors_(visitors),
        sink_(sink),
        out_(out),
        live_(source.kind() != SourceKind::kFile),
        fps_(source.fps() > 0 ? source.fps() : 25.0) {}

  // Every frame up to the end of the part, the source's or a stop; the
  // threads are joined when this returns.
  void run(Progress& progress) {
    Handover<Decoded> decoded(4);
    Handover<Annotated> annotated(4);
    std::thread reader, writing;
    struct Joined {  // closes both hand-overs and waits for the threads, however this ends
      Handover<Decoded>& decoded;
      Handover<Annotated>& annotated;
      std::thread& reader;
      std::thread& writing;
      ~Joined() {
        decoded.close();
        annotated.close();
        if (reader.joinable()) reader.join();
        if (writing.joinable()) writing.join();
      }
    } joined{decoded, annotated, reader, writing};
    reader = std::thread([this, &decoded] {
      for (;;) {
        Decoded d;
        d.read = source_.read(d.frame);  // a fresh matrix each time: the frame is handed over
        d.hasGap = source_.takeGap(d.gap);
        d.time = source_.time();
        const bool more = d.read == VideoSource::Read::kFrame;
        if (!decoded.push(std::move(d)) || !more) break;
      }
      decoded.close();
    });
    for (;;) {
      Decoded d;
      if (!decoded.pop(d)) break;
      picture_ = d.frame;
      if (d.hasGap) reportGap(d.gap);
      if (endsAt(d.read)) break;
      ++sourceFrame_;
      const double time = d.time;
      if (!live_ && time < o_.from) continue;
      if (o_.to >= 0 && time >= o_.to) {
        endReason_ = "--to reached";
        break;
      }
      if (picture_.empty()) continue;
      if (frames_ == 0) progress.restart();
      processFrame(time, annotated, writing);
      ++frames_;
      progress.update(frames_);
    }
    progress.finish(frames_);
    // Every annotated frame written, the reader stopped.
    annotated.close();
    if (writing.joinable()) writing.join();
    decoded.close();
    if (reader.joinable()) reader.join();
  }

  // The tracks still open closed, the end line written, and what never
  // reached the broker said; the run's exit status.
  int finish() {
    follower_.tracker().finish();
    emitEvents(frames_, lastTime_);
    // What waited for a busy store is kept before the end.
    if (visitors_) reportVisitors(visitors_->flush(true), frames_, lastTime_);
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << "{\"frame\": " << frames_ << ", \"time\": " << lastTime_
         << ", \"event\": \"end\", \"reason\": " << zveout::quoted(endReason_) << ", \"frames\": " << frames_
         << ", \"identifications\": " << follower_.identifications() << "}";
    emit(line.str());
    svm_zve_exit();

    // What never reached the broker is said; a file's run says it in its
    // status too (a live camera waits for the broker as long as it runs).
    if (sink_) {
      const zvesite::CameraEventSink::Delivery d = sink_->finish();
      if (d.waiting > 0) {
        std::cerr << "zve-face: MQTT broker " << d.broker << ": " << d.waiting
                  << (d.waiting == 1 ? " message was" : " messages were") << " never delivered (" << d.dropped
                  << " of them dropped from the full queue meanwhile)\n";
        if (!live_ && status_ == 0) status_ = kExitNotDelivered;
      }
    }
    return status_;
  }

  long frames() const { return frames_; }
  const std::string& endReason() const { return endReason_; }

 private:
  void emit(const std::string& json) {
    if (out_.events.is_open()) out_.events << json << '\n';
  }

  // The tracker's events since the last call: to the broker, the visitor
  // record and the events file, and a note of each name when no events
  // file is asked for.
  void emitEvents(long frame, double time) {
    for (const TrackEvent& e : follower_.tracker().takeEvents()) {
      if (sink_) sink_->trackEvent(e, picture_);
      if (visitors_) reportVisitors(visitors_->event(e), frame, time);
      zveout::Object event;
      event.add("frame", frame).add("time", time, 3);
      zveout::addTrackEvent(event, e, picture_);
      emit(event.text());
      if (o_.events.empty() && !o_.quiet && e.kind == TrackEvent::Kind::kNamed) {
        note(clockTime(time) + " track " + std::to_string(e.track) + ": " +
             (e.identity.known ? e.identity.name : std::string("unknown")));
      }
    }
  }

  // Visitors recorded: to the events file and the broker (unknown ones).
  void reportVisitors(const std::vector<RecordedSighting>& recorded, long frame, double time) {
    for (const RecordedSighting& seen : recorded) {
      if (!seen.report()) continue;
      emit(visitorEventJson(seen, frame, time, seen.track));
      if (sink_) sink_->visitor(seen.added.group, seen.added.groupSightings, seen.added.newGroup, seen.jpeg);
    }
  }

  void reportGap(const SourceGap& gap) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << "{\"frame\": " << frames_ << ", \"time\": " << gap.start
         << ", \"event\": \"gap\", \"seconds\": " << gap.seconds << ", \"attempts\": " << gap.attempts
         << ", \"reopened\": " << (gap.reopened ? "true" : "false") << "}";
    emit(line.str());
    if (sink_) sink_->gap(gap.seconds, gap.attempts, gap.reopened);
    std::ostringstream what;
    what << shown_ << ": the stream dropped at " << clockTime(gap.start) << "; "
         << (gap.reopened ? "reopened after " : "lost after ") << std::fixed << std::setprecision(1) << gap.seconds
         << " s and " << gap.attempts << " attempt" << (gap.attempts == 1 ? "" : "s");
    note(what.str());
  }

  // True when the read ends the run, with its reason and status.
  bool endsAt(VideoSource::Read r) {
    if (r == VideoSource::Read::kStopped) {
      endReason_ = "interrupted";
      return true;
    }
    if (r == VideoSource::Read::kLost) {
      endReason_ = "the source was lost";
      status_ = kExitSourceBroke;
      return true;
    }
    if (r != VideoSource::Read::kEnd) return false;
    // A file whose container promised clearly more frames broke off.
    if (o_.to < 0 && source_.frameCount() > 0 && sourceFrame_ + 1 < source_.frameCount() * 9 / 10) {
      endReason_ = "the file ended early";
      status_ = kExitSourceBroke;
      note(shown_ + ": the video ended after " + std::to_string(sourceFrame_ + 1) + " of " +
           std::to_string(source_.frameCount()) + " frames (damaged or cut short?)");
    }
    return true;
  }

  // The picture's faces followed and named: its events, its frame line and
  // its annotated frame.
  void processFrame(double time, Handover<Annotated>& annotated, std::thread& writing) {
    const Letterbox fitted = letterbox(picture_);
    const std::vector<FollowedFace> faces = follower_.process(picture_, fitted);
    if (visitors_) visitors_->frame(picture_, faces);
    emitEvents(frames_, time);
    if (visitors_ && visitors_->waiting() > 0) reportVisitors(visitors_->flush(), frames_, time);
    lastTime_ = time;

    // The annotated frame: the fitted picture without its black bars.
    const cv::Rect region = pictureRegion(fitted);
    cv::Mat drawn;
    if (!o_.out.empty()) drawn = fitted.frame(region).clone();
    std::vector<zveout::Object> tracks;
    for (size_t k = 0; k < faces.size(); ++k) {
      const Track* t = follower_.tracker().find(faces[k].track);
      if (t == nullptr) continue;
      zveout::Object track;
      track.add("track", t->id);
      tracks.push_back(std::move(track.addBox("box", clippedBox(faces[k].face.box, picture_))));
      zveout::addIdentity(tracks.back(), t->identity, t->identified);
      if (!drawn.empty()) {
        std::string caption;
        cv::Scalar colour;
        describe(*t, faces[k].quality, caption, colour);
        const auto& fb = faces[k].face.frameBox;
        drawFace(drawn, {fb[0] - region.x, fb[1] - region.y, fb[2] - region.x, fb[3] - region.y}, caption, colour);
      }
    }
    zveout::Object frameLine;
    frameLine.add("frame", frames_).add("time", time, 3).addRaw("tracks", zveout::arrayText(tracks));
    emit(frameLine.text());
    if (!drawn.empty()) writeFrame(drawn, time, annotated, writing);
  }

  // The annotated frame handed to the writing thread, which starts with the
  // first one (the video takes its size).
  void writeFrame(const cv::Mat& drawn, double time, Handover<Annotated>& annotated, std::thread& writing) {
    if (!out_.writer.isOpened()) {
      out_.videoFile.reset(new PendingFile(o_.out));
      if (!openWriter(out_.writer, out_.videoFile->temporary(), fps_, drawn.size())) {
        throw HostError(o_.out + ": cannot write a video there (no encoder, or the folder is not writable)");
      }
      writing = std::thread([this, &annotated] {
        Annotated a;
        while (annotated.pop(a))
          for (long c = 0; c < a.copies; ++c) out_.writer.write(a.frame);
      });
    }
    // A file's frames are placed by their own times, so that a variable
    // frame rate plays at the right speed at the fixed output rate: a
    // frame is repeated over a longer gap and dropped when early.
    long copies = 1;
    if (!live_) {
      const long due = std::lround((time - o_.from) * fps_) + 1;
      copies = std::clamp(due - out_.written, frames_ == 0 ? 1L : 0L, 30L);
    }
    annotated.push({drawn, copies});
    out_.written += copies;
  }

  const WatchOptions& o_;
  const std::string& shown_;
  VideoSource& source_;
  FaceFollower& follower_;
  VisitorRecorder* visitors_;
  zvesite::CameraEventSink* sink_;
  WatchOutputs& out_;
  const bool live_;
  const double fps_;
  cv::Mat picture_;  // the frame being processed; events crop their faces from it
  std::string endReason_ = "end of the video";
  int status_ = 0;
  long frames_ = 0;        // frames processed
  long sourceFrame_ = -1;  // frames read from the source
  double lastTime_ = 0;
};

}  // namespace

int cmdWatch(int argc, char** argv, int first) {
  WatchOptions o;
  if (!parseWatch(argc, argv, first, o)) return 0;
  installStopHandler();
  // The source as logs and events show it: without a user and password.
  const std::string shown = zvesite::withoutCredentials(o.source);
  zvesite::applyRtspTransport(o.site);
  // The broker first: one that cannot be used ends the command before
  // anything else is done.
  std::unique_ptr<zvesite::CameraEventSink> sink;
  try {
    sink = zvesite::openCameraEvents(o.site);
  } catch (const zvesite::MqttStartError& e) {
    fail(e.what());
    return 2;
  }

  // Networks and the enrolled people first: a missing file is reported
  // before the source is opened.
  Detector detector;
  Embedder embedder;
  // The decision and the crop as identify makes them: the working folder's
  // calibration unless the options say otherwise.
  CropMode savedCrop = CropMode::kAligned;
  const DecisionThresholds thresholds = o.decision.over(workingThresholds(&savedCrop));
  Recogniser recogniser(thresholds);
  if (!recogniser.ready()) std::cerr << "zve-face: note: nobody is enrolled: faces are followed, not named\n";

  const std::unique_ptr<VideoSource> opened = openSource(o, shown);
  VideoSource& source = *opened;
  const bool live = source.kind() != SourceKind::kFile;
  const double fps = source.fps() > 0 ? source.fps() : 25.0;
  describeSource(source, shown);
  WatchOutputs out(o);

  FollowOptions follow;
  follow.mode = o.crop.value_or(savedCrop);
  follow.detectEvery = static_cast<int>(o.detectEvery);
  FaceFollower follower(detector, embedder, recogniser, follow);
  const auto visitors =
      openVisitorRecorder(o.visitors, o.site.cameraName.empty() ? shown : o.site.cameraName, embedder, follow.mode);
  Progress progress(framesToProcess(o, source, live, fps), o.quiet);

  WatchLoop loop(o, shown, source, follower, visitors.get(), sink.get(), out);
  loop.run(progress);
  const int status = loop.finish();
  const long frames = loop.frames();

  if (frames == 0 && status == 0) {
    // Nothing to show: no file is left behind.
    out.writer.release();
    fail(shown + ": no frame in the part asked for");
    return 1;
  }
  if (out.writer.isOpened()) {
    out.writer.release();
    out.videoFile->commit();
  }
  if (out.events.is_open()) {
    out.events.flush();
    if (!out.events) throw HostError(o.events + ": cannot write the events file");
    out.events.close();
    out.eventsFile->commit();
  }
  std::cerr << "zve-face: " << frames << " frames, " << follower.identifications() << " identifications, "
            << loop.endReason() << "\n";
  if (out.writer.isOpened() || out.videoFile) std::cout << "annotated video: " << o.out << "\n";
  if (out.eventsFile) std::cout << "events: " << o.events << "\n";
  return status;
}

const CommandEntry kWatchEntry({"watch", "", "[--out FILE.mp4] [--events FILE.jsonl] [OPTIONS] SOURCE",
                                "follows and names the faces of a video file, a camera or a stream", cmdWatch, 40});

}  // namespace zvecli
