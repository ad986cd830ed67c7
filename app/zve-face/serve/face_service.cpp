#include "serve/face_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <cmath>
#include <utility>

#include "serve/api_error.h"
#include "host/files.h"
#include "host/pipeline.h"
#include "host/visitors.h"
#include "serve/picture.h"
#include "site/gallery.h"

using namespace zvehost;

namespace zveserve {

namespace {

// The outcome's first line: "ok", or the kind of error ("api STATUS",
// "label", "enrolled", "visitor-conflict", "visitor", "host"); the rest is the text.
std::string outcomeOf(const std::function<std::string()>& change) {
  try {
    return "ok\n" + change();
  } catch (const ApiError& e) {
    return "api " + std::to_string(e.status()) + "\n" + e.what();
  } catch (const LabelConflict& e) {
    return std::string("label\n") + e.what();
  } catch (const NotEnrolled& e) {
    return std::string("enrolled\n") + e.what();
  } catch (const VisitorConflict& e) {
    return std::string("visitor-conflict\n") + e.what();
  } catch (const VisitorError& e) {
    return std::string("visitor\n") + e.what();
  } catch (const std::exception& e) {
    return std::string("host\n") + e.what();
  }
}

[[noreturn]] void runChild(const std::function<std::string()>& change, int out) {
  // A stop of the service ends the child too (the change is then rolled
  // back by the next lock); the server's own threads, sockets and files
  // stay with the server.
  sigset_t all;
  sigfillset(&all);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != out) ::close(fd);
  const std::string outcome = outcomeOf(change);
  size_t done = 0;
  while (done < outcome.size()) {
    const ssize_t n = ::write(out, outcome.data() + done, outcome.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::fflush(nullptr);  // the library's own lines
  ::_exit(0);
}

}  // namespace

ChildChange::ChildChange(const std::function<std::string()>& change, std::atomic<int>& busy) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw HostError(std::string("cannot start the change: ") + std::strerror(errno));
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    throw HostError(std::string("cannot start the change: ") + std::strerror(error));
  }
  if (pid == 0) runChild(change, ends[1]);
  ::close(ends[1]);
  pid_ = pid;
  fd_ = ends[0];
  busy_ = &busy;
  ++busy;
}

ChildChange::ChildChange(ChildChange&& other) noexcept : pid_(other.pid_), fd_(other.fd_), busy_(other.busy_) {
  other.pid_ = -1;
  other.fd_ = -1;
  other.busy_ = nullptr;
}

ChildChange::~ChildChange() {
  if (pid_ < 0) return;
  try {
    wait();
  } catch (const std::exception&) {
  }
}

std::string ChildChange::wait() {
  if (pid_ < 0) throw HostError("the change was waited for already");
  std::string outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  fd_ = -1;
  --*busy_;
  const size_t end = outcome.find('\n');
  if (end == std::string::npos) {
    throw HostError(WIFSIGNALED(status) ? "the change was interrupted (signal " + std::to_string(WTERMSIG(status)) +
                                              "); the folder is as it was before it"
                                        : std::string("the change ended without an outcome"));
  }
  const std::string kind = outcome.substr(0, end), text = outcome.substr(end + 1);
  if (kind == "ok") return text;
  if (kind.rfind("api ", 0) == 0) throw ApiError(std::atoi(kind.c_str() + 4), text);
  if (kind == "label") throw LabelConflict(text);
  if (kind == "enrolled") throw NotEnrolled(text);
  if (kind == "visitor-conflict") throw VisitorConflict(text);
  if (kind == "visitor") throw VisitorError(text);
  throw HostError(text);
}

FaceService::FaceService(CropMode mode, const DecisionThresholds& thresholds) : mode_(mode), recogniser_(thresholds) {
  ensureDataDir();  // a folder the server cannot write is reported at start
  folder_ = stamp(kDataDir);
  model_ = stamp(kSvmModel);
  names_ = stamp(kNamesFile);
}

// A file that cannot be examined gives the default stamp, so a file that appears or vanishes
// counts as changed. The inode catches a file replaced by another of equal size and time.
FaceService::FileStamp FaceService::stamp(const char* path) {
  FileStamp s;
  struct stat st;
  if (::stat(path, &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.size = st.st_size;
  // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007, so two writes within one
  // second can still differ.
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

void FaceService::reload() {
  // Stamps first: a change made while reloading is seen next time.
  folder_ = stamp(kDataDir);
  model_ = stamp(kSvmModel);
  names_ = stamp(kNamesFile);
  rejections_ = stamp(kRejectionsFile);
  recogniser_.reload();
  // The list a change in a child is answered with meanwhile.
  try {
    people_ = listPeople();
    havePeople_ = true;
  } catch (const std::exception&) {
    havePeople_ = false;
  }
}

void FaceService::refresh() {
  // While a child changes the folder it holds the lock: the model loaded
  // stays in use until the change is made.
  if (changing_ > 0) return;
  const FileStamp folder = stamp(kDataDir);
  if (folder == folder_) return;
  if (!(stamp(kSvmModel) == model_) || !(stamp(kNamesFile) == names_) || !(stamp(kRejectionsFile) == rejections_)) {
    reload();
  }
  // A folder's time moves in clock ticks: two changes within one tick
  // leave one stamp. The stamp is trusted once it is a second old; until
  // then the files are looked at on every call.
  const long long nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (std::llabs(nowNs - folder.mtimeNs) > 1000000000LL) folder_ = folder;
}

bool FaceService::modelReady() {
  refresh();
  return recogniser_.ready();
}

PictureAnswer FaceService::identify(const cv::Mat& picture) {
  refresh();
  PictureAnswer answer;
  answer.width = picture.cols;
  answer.height = picture.rows;
  IdentifyOptions options;
  options.crop = mode_;
  for (const IdentifiedFace& f : identifyPicture(recogniser_, detector_, embedder_, picture, options)) {
    answer.faces.push_back({f.box, f.identity});
  }
  return answer;
}

PictureAnswer FaceService::identify(const std::string& encoded, long long maxPixels) {
  return identify(decodePicture(encoded, maxPixels));
}

FollowAnswer FaceService::follow(const cv::Mat& frame, int detectEvery) {
  const FileStamp model = model_, names = names_;
  refresh();
  FollowAnswer answer;
  if (!follower_ || !(model == model_) || !(names == names_) || detectEvery != followEvery_) {
    if (follower_) {
      follower_->tracker().finish();  // the old tracks leave
      answer.events = follower_->tracker().takeEvents();
    }
    FollowOptions options;
    options.mode = mode_;
    options.detectEvery = detectEvery;
    follower_ = std::make_unique<FaceFollower>(detector_, embedder_, recogniser_, options);
    followEvery_ = detectEvery;
  }
  answer.picture.width = frame.cols;
  answer.picture.height = frame.rows;
  const std::vector<FollowedFace> followed = follower_->process(frame, letterbox(frame));
  if (visitors_) visitors_->frame(frame, followed);
  for (const FollowedFace& f : followed) {
    const Track* track = follower_->tracker().find(f.track);
    FaceAnswer a;
    a.box = clippedBox(f.face.box, frame);
    if (track != nullptr && track->identified) a.identity = track->identity;
    else a.identity.quality = f.quality;
    answer.picture.faces.push_back(a);
  }
  for (TrackEvent& e : follower_->tracker().takeEvents()) answer.events.push_back(std::move(e));
  if (visitors_) {
    for (const TrackEvent& e : answer.events) {
      for (RecordedSighting& seen : visitors_->event(e)) answer.visitors.push_back(std::move(seen));
    }
    // Sightings that waited for a busy store (a visitor being named).
    for (RecordedSighting& seen : visitors_->flush()) answer.visitors.push_back(std::move(seen));
  }
  return answer;
}

namespace {

// The label under which name holds these samples, one after the other, as
// an enrolment appends them (the feature file's text rounds them).
std::optional<std::pair<int, bool>> enrolledAlready(const std::string& name, std::optional<int> label,
                                                    const std::vector<Embedding>& samples) {
  const std::string stored = trimmedName(name);
  zvesite::Gallery gallery;
  try {
    gallery = zvesite::readGallery();
  } catch (const HostError&) {
    return std::nullopt;  // the enrolment itself then says what is wrong
  }
  for (const zvesite::GalleryPerson& p : gallery.people) {
    if (p.name != stored || (label && p.label != *label) || p.embeddings.size() < samples.size()) continue;
    for (size_t start = 0; start + samples.size() <= p.embeddings.size(); ++start) {
      bool same = true;
      for (size_t i = 0; i < samples.size() && same; ++i) {
        for (size_t k = 0; k < samples[i].size() && same; ++k) {
          same = std::fabs(p.embeddings[start + i][k] - samples[i][k]) <= 1e-4f;
        }
      }
      if (same) return std::make_pair(p.label, p.embeddings.size() > samples.size());
    }
  }
  return std::nullopt;
}

}  // namespace

FaceService::PendingEnrol FaceService::startEnrol(const std::string& name, std::optional<int> label,
                                                  const std::vector<Encoded>& pictures, long long maxPixels,
                                                  bool largest, bool retry) {
  // Before any picture is decoded, unless a change holds the folder: the
  // change checks again under the lock.
  if (label && changing_ == 0) {
    try {
      refuseLabelOfAnotherName(*label, name);
    } catch (const LabelConflict& e) {
      throw ApiError(409, e.what());
    }
  }
  // Each picture decoded when the pipeline asks for it, and released
  // before the next.
  DecodedPictures source(pictures.size(), [&pictures, maxPixels](size_t i) {
    try {
      return decodePicture(*pictures[i].bytes, maxPixels);
    } catch (const ApiError& e) {
      throw ApiError(e.status(), "picture '" + pictures[i].filename + "': " + e.what());
    }
  });
  EnrolmentOptions options;
  options.crop = mode_;
  options.largestOfSeveral = largest;
  std::string several;  // the first picture skipped for its faces
  const EnrolmentSamples made = enrolmentSamples(detector_, embedder_, source, options, [&](const EnrolmentPicture& p) {
    if (p.outcome == EnrolmentPicture::Outcome::kSeveralFaces && several.empty()) {
      several = "picture '" + pictures[p.index].filename + "' shows " + std::to_string(p.faces) + " faces";
    }
    return true;
  });
  if (made.samples.empty()) {
    if (made.severalFaces > 0) {
      throw ApiError(422, several +
                              (made.severalFaces > 1 ? " (and " + std::to_string(made.severalFaces - 1) +
                                                           " more pictures of several faces)"
                                                     : "") +
                              ": enrolment takes pictures of one face, or the largest face of each with "
                              "?largest=1; nothing enrolled");
    }
    throw ApiError(422, made.poorFace > 0
                            ? "no picture shows a face clear enough to enrol (" + std::to_string(made.poorFace) +
                                  " too small or blurred); nothing enrolled"
                            : "no face found in any picture; nothing enrolled");
  }
  EnrolAnswer answer;
  answer.pictures = made.pictures;
  answer.embeddings = static_cast<int>(made.samples.size());
  answer.fromFrames = answer.embeddings - made.augmented;
  answer.withoutFace = made.noFace;
  answer.poorFace = made.poorFace;
  answer.severalFaces = made.severalFaces;
  const std::vector<Embedding> samples = made.samples;
  // The child looks for a retried request's samples under the lock too, so
  // that a retry after a lost answer writes nothing again.
  ChildChange change(
      [label, name, samples, retry] {
        if (retry) {
          if (const auto already = enrolledAlready(name, label, samples)) {
            return std::to_string(already->first) + " " + (already->second ? "1" : "0") + " " + trimmedName(name);
          }
        }
        const EnrolmentResult r = enrolPerson(label, name, samples);
        return std::to_string(r.label) + " " + (r.addedToExisting ? "1" : "0") + " " + r.name;
      },
      changing_);
  return PendingEnrol{answer, std::move(change)};
}

EnrolAnswer FaceService::PendingEnrol::wait() {
  EnrolAnswer a = answer;
  try {
    std::istringstream outcome(change.wait());
    int added = 0;
    outcome >> a.label >> added;
    outcome.get();
    std::getline(outcome, a.name, '\0');
    a.addedToExisting = added != 0;
  } catch (const LabelConflict& e) {
    throw ApiError(409, e.what());
  }
  return a;
}

EnrolAnswer FaceService::enrol(const std::string& name, std::optional<int> label, const std::vector<Encoded>& pictures,
                               long long maxPixels, bool largest, bool retry) {
  PendingEnrol pending = startEnrol(name, label, pictures, maxPixels, largest, retry);
  const EnrolAnswer answer = pending.wait();
  reload();
  return answer;
}

FaceService::PendingRemoval FaceService::startRemove(int label) {
  return PendingRemoval{ChildChange(
      [label] {
        const RemovalResult r = removePerson(label);
        return std::to_string(r.embeddings) + " " + std::to_string(r.people);
      },
      changing_)};
}

RemovalResult FaceService::PendingRemoval::wait() {
  RemovalResult r;
  std::istringstream(change.wait()) >> r.embeddings >> r.people;
  return r;
}

ChildChange FaceService::startRename(int label, const std::string& name) {
  return ChildChange(
      [label, name] {
        renamePerson(label, name);
        return std::string();
      },
      changing_);
}

std::vector<Person> FaceService::people() {
  if (changing_ > 0 && havePeople_) return people_;
  people_ = listPeople();
  havePeople_ = true;
  return people_;
}

RemovalResult FaceService::remove(int label) {
  const RemovalResult r = removePerson(label);
  // Reached once removePerson has returned; if it throws, the loaded model stays as it was.
  reload();
  return r;
}

void FaceService::rename(int label, const std::string& name) {
  renamePerson(label, name);
  reload();
}

}  // namespace zveserve
