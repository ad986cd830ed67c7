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

  VideoSourceOptions sourceOptions;
  sourceOptions.reconnectAttempts = static_cast<int>(o.reconnect);
  sourceOptions.stop = &gStopRequested;
  sourceOptions.shownAs = shown;
  std::unique_ptr<VideoSource> opened;
  try {
    opened = std::make_unique<VideoSource>(o.source, sourceOptions);
  } catch (const HostError& e) {
    std::string why = e.what();
    for (size_t at = why.find(o.source); at != std::string::npos && shown != o.source; at = why.find(o.source)) {
      why.replace(at, o.source.size(), shown);
    }
    throw HostError(why);
  }
  VideoSource& source = *opened;
  const bool live = source.kind() != SourceKind::kFile;
  const double fps = source.fps() > 0 ? source.fps() : 25.0;
  std::cerr << "zve-face: " << shown << ": " << source.width() << " x " << source.height() << ", "
            << (source.fps() > 0 ? std::to_string(static_cast<int>(std::lround(source.fps()))) + " fps"
                                 : std::string("frame rate unknown (25 fps assumed)"));
  if (source.frameCount() > 0) std::cerr << ", " << source.frameCount() << " frames";
  std::cerr << "\n";
  if (std::min(source.width(), source.height()) < 200) {
    std::cerr << "zve-face: note: a " << source.width() << " x " << source.height()
              << " video is enlarged for detection; small faces in it will not be found or named reliably\n";
  }

  std::unique_ptr<PendingFile> videoFile, eventsFile;
  std::ofstream events;
  if (!o.events.empty()) {
    eventsFile.reset(new PendingFile(o.events));
    events.open(eventsFile->temporary(), std::ios::trunc);
    if (!events) throw HostError(o.events + ": cannot write the events file");
  }
  cv::VideoWriter writer;
  long written = 0;

  FollowOptions follow;
  follow.mode = o.crop.value_or(savedCrop);
  follow.detectEvery = static_cast<int>(o.detectEvery);
  FaceFollower follower(detector, embedder, recogniser, follow);
  const auto visitors =
      openVisitorRecorder(o.visitors, o.site.cameraName.empty() ? shown : o.site.cameraName, embedder, follow.mode);

  long total = -1;
  if (!live && source.frameCount() > 0) {
    const double end = o.to >= 0 ? std::min(o.to * fps, static_cast<double>(source.frameCount()))
                                 : static_cast<double>(source.frameCount());
    total = std::max(1L, static_cast<long>(std::lround(end - o.from * fps)));
  }
  Progress progress(total, o.quiet);

  std::ostringstream line;
  cv::Mat picture;
  auto emit = [&](const std::string& json) {
    if (events.is_open()) events << json << '\n';
  };
  auto emitEvents = [&](long frame, double time) {
    for (const TrackEvent& e : follower.tracker().takeEvents()) {
      if (sink) sink->trackEvent(e, picture);
      if (const auto seen = visitors ? visitors->event(e) : std::nullopt; seen && seen->report()) {
        emit(visitorEventJson(*seen, frame, time, e.track));
        if (sink) sink->visitor(seen->added.group, seen->added.groupSightings, seen->added.newGroup, seen->jpeg);
      }
      zveout::Object event;
      event.add("frame", frame).add("time", time, 3);
      zveout::addTrackEvent(event, e, picture);
      emit(event.text());
      if (o.events.empty() && !o.quiet && e.kind == TrackEvent::Kind::kNamed) {
        note(clockTime(time) + " track " + std::to_string(e.track) + ": " +
             (e.identity.known ? e.identity.name : std::string("unknown")));
      }
    }
  };

  // Decoding and writing the annotated video run on threads of their own,
  // a few frames ahead and behind: with the cascade run on few frames they
  // are most of a frame's time (docs/video.md). The library stays on this
  // thread.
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
  reader = std::thread([&source, &decoded] {
    for (;;) {
      Decoded d;
      d.read = source.read(d.frame);  // a fresh matrix each time: the frame is handed over
      d.hasGap = source.takeGap(d.gap);
      d.time = source.time();
      const bool more = d.read == VideoSource::Read::kFrame;
      if (!decoded.push(std::move(d)) || !more) break;
    }
    decoded.close();
  });

  std::string endReason = "end of the video";
  int status = 0;
  long frames = 0;        // frames processed
  long sourceFrame = -1;  // frames read from the source
  double lastTime = 0;
  for (;;) {
    Decoded d;
    if (!decoded.pop(d)) break;
    const VideoSource::Read r = d.read;
    picture = d.frame;
    const SourceGap& gap = d.gap;
    if (d.hasGap) {
      line.str("");
      line << std::fixed << std::setprecision(3) << "{\"frame\": " << frames << ", \"time\": " << gap.start
           << ", \"event\": \"gap\", \"seconds\": " << gap.seconds << ", \"attempts\": " << gap.attempts
           << ", \"reopened\": " << (gap.reopened ? "true" : "false") << "}";
      emit(line.str());
      if (sink) sink->gap(gap.seconds, gap.attempts, gap.reopened);
      std::ostringstream what;
      what << shown << ": the stream dropped at " << clockTime(gap.start) << "; "
           << (gap.reopened ? "reopened after " : "lost after ") << std::fixed << std::setprecision(1) << gap.seconds
           << " s and " << gap.attempts << " attempt" << (gap.attempts == 1 ? "" : "s");
      note(what.str());
    }
    if (r == VideoSource::Read::kStopped) {
      endReason = "interrupted";
      break;
    }
    if (r == VideoSource::Read::kLost) {
      endReason = "the source was lost";
      status = kExitSourceBroke;
      break;
    }
    if (r == VideoSource::Read::kEnd) {
      // A file whose container promised clearly more frames broke off.
      if (o.to < 0 && source.frameCount() > 0 && sourceFrame + 1 < source.frameCount() * 9 / 10) {
        endReason = "the file ended early";
        status = kExitSourceBroke;
        note(shown + ": the video ended after " + std::to_string(sourceFrame + 1) + " of " +
             std::to_string(source.frameCount()) + " frames (damaged or cut short?)");
      }
      break;
    }
    ++sourceFrame;
    const double time = d.time;
    if (!live && time < o.from) continue;
    if (o.to >= 0 && time >= o.to) {
      endReason = "--to reached";
      break;
    }
    if (picture.empty()) continue;

    if (frames == 0) progress.restart();
    const Letterbox fitted = letterbox(picture);
    const std::vector<FollowedFace> faces = follower.process(picture, fitted);
    if (visitors) visitors->frame(picture, faces);
    emitEvents(frames, time);
    lastTime = time;

    // The annotated frame: the fitted picture without its black bars.
    const cv::Rect region = pictureRegion(fitted);
    cv::Mat shown;
    if (!o.out.empty()) shown = fitted.frame(region).clone();
    std::vector<zveout::Object> tracks;
    for (size_t k = 0; k < faces.size(); ++k) {
      const Track* t = follower.tracker().find(faces[k].track);
      if (t == nullptr) continue;
      zveout::Object track;
      track.add("track", t->id);
      tracks.push_back(std::move(track.addBox("box", clippedBox(faces[k].face.box, picture))));
      zveout::addIdentity(tracks.back(), t->identity, t->identified);
      if (!shown.empty()) {
        std::string caption;
        cv::Scalar colour;
        describe(*t, faces[k].quality, caption, colour);
        const auto& fb = faces[k].face.frameBox;
        drawFace(shown, {fb[0] - region.x, fb[1] - region.y, fb[2] - region.x, fb[3] - region.y}, caption, colour);
      }
    }
    zveout::Object frameLine;
    frameLine.add("frame", frames).add("time", time, 3).addRaw("tracks", zveout::arrayText(tracks));
    emit(frameLine.text());

    if (!shown.empty()) {
      if (!writer.isOpened()) {
        videoFile.reset(new PendingFile(o.out));
        if (!openWriter(writer, videoFile->temporary(), fps, shown.size())) {
          throw HostError(o.out + ": cannot write a video there (no encoder, or the folder is not writable)");
        }
        writing = std::thread([&writer, &annotated] {
          Annotated a;
          while (annotated.pop(a))
            for (long c = 0; c < a.copies; ++c) writer.write(a.frame);
        });
      }
      // A file's frames are placed by their own times, so that a variable
      // frame rate plays at the right speed at the fixed output rate: a
      // frame is repeated over a longer gap and dropped when early.
      long copies = 1;
      if (!live) {
        const long due = std::lround((time - o.from) * fps) + 1;
        copies = std::clamp(due - written, frames == 0 ? 1L : 0L, 30L);
      }
      annotated.push({shown, copies});
      written += copies;
    }
    ++frames;
    progress.update(frames);
  }
  progress.finish(frames);
  // Every annotated frame written, the reader stopped.
  annotated.close();
  if (writing.joinable()) writing.join();
  decoded.close();
  if (reader.joinable()) reader.join();

  follower.tracker().finish();
  emitEvents(frames, lastTime);
  line.str("");
  line << std::fixed << std::setprecision(3) << "{\"frame\": " << frames << ", \"time\": " << lastTime
       << ", \"event\": \"end\", \"reason\": " << zveout::quoted(endReason) << ", \"frames\": " << frames
       << ", \"identifications\": " << follower.identifications() << "}";
  emit(line.str());
  svm_zve_exit();

  // What never reached the broker is said; a file's run says it in its
  // status too (a live camera waits for the broker as long as it runs).
  if (sink) {
    const zvesite::CameraEventSink::Delivery d = sink->finish();
    if (d.waiting > 0) {
      std::cerr << "zve-face: MQTT broker " << d.broker << ": " << d.waiting
                << (d.waiting == 1 ? " message was" : " messages were") << " never delivered (" << d.dropped
                << " of them dropped from the full queue meanwhile)\n";
      if (!live && status == 0) status = kExitNotDelivered;
    }
  }

  if (frames == 0 && status == 0) {
    // Nothing to show: no file is left behind.
    writer.release();
    fail(shown + ": no frame in the part asked for");
    return 1;
  }
  if (writer.isOpened()) {
    writer.release();
    videoFile->commit();
  }
  if (events.is_open()) {
    events.flush();
    if (!events) throw HostError(o.events + ": cannot write the events file");
    events.close();
    eventsFile->commit();
  }
  std::cerr << "zve-face: " << frames << " frames, " << follower.identifications() << " identifications, " << endReason
            << "\n";
  if (writer.isOpened() || videoFile) std::cout << "annotated video: " << o.out << "\n";
  if (eventsFile) std::cout << "events: " << o.events << "\n";
  return status;
}

const CommandEntry kWatchEntry({"watch", "", "[--out FILE.mp4] [--events FILE.jsonl] [OPTIONS] SOURCE",
                                "follows and names the faces of a video file, a camera or a stream", cmdWatch, 40});

}  // namespace zvecli
