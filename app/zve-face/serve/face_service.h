// What the server asks of the library, in the terms of its API: identify a
// picture, enrol a person from pictures, list, remove and rename people.
// Every method runs on the worker thread (the library is not thread-safe).
#ifndef ZVE_FACE_SERVE_FACE_SERVICE_H
#define ZVE_FACE_SERVE_FACE_SERVICE_H

#include <sys/types.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/embedder.h"
#include "host/face_follower.h"
#include "host/people.h"
#include "host/recognition.h"
#include "host/sightings.h"

namespace zveserve {

struct FaceAnswer {
  std::array<int, 4> box;  // left, top, right, bottom in picture pixels, clipped
  zvehost::Identity identity;
};

struct PictureAnswer {
  int width = 0;
  int height = 0;
  std::vector<FaceAnswer> faces;
};

// One camera frame followed: its faces (each with the decision its track
// holds) and what happened to the tracks in it.
struct FollowAnswer {
  PictureAnswer picture;
  std::vector<zvehost::TrackEvent> events;
  std::vector<zvehost::RecordedSighting> visitors;  // sightings kept of the tracks that left
};

struct EnrolAnswer {
  int label = 0;
  std::string name;
  int embeddings = 0;    // always kEnrolSamples
  int fromFrames = 0;    // of them, faces of the pictures themselves
  int pictures = 0;      // pictures received
  int withoutFace = 0;   // pictures in which no face was found
  int poorFace = 0;      // pictures whose face was too small or blurred to enrol
  int severalFaces = 0;  // pictures skipped for showing several faces (without largest)
  bool addedToExisting = false;
};

// A change of the working folder made by a child process, so that the
// worker goes on with the camera's frames and other requests while the
// model trains (seconds with many people enrolled). The child is forked on
// the worker thread, between two library calls, and makes the change as
// the server would (one FolderChange under the EnrolmentLock, so a child
// killed half-way leaves the folder as it was); it writes its outcome on a
// pipe and ends. Movable, not copyable.
class ChildChange {
 public:
  // Forks; the child runs change(), whose text comes back from wait(), and
  // any exception it throws comes back as the same kind (ApiError with its
  // status, LabelConflict, NotEnrolled, VisitorConflict, VisitorError, else
  // HostError). busy counts the
  // children running and is decremented when the outcome is known.
  ChildChange(const std::function<std::string()>& change, std::atomic<int>& busy);
  ChildChange(ChildChange&& other) noexcept;
  ChildChange& operator=(ChildChange&&) = delete;
  ChildChange(const ChildChange&) = delete;
  ~ChildChange();
  // Off the worker: waits for the child's outcome (once).
  std::string wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;  // the pipe's end the outcome is read from
  std::atomic<int>* busy_ = nullptr;
};

class FaceService {
 public:
  // Loads the networks and the model. Throws HostError when a file is missing.
  FaceService(zvehost::CropMode mode, const zvehost::DecisionThresholds& thresholds);

  PictureAnswer identify(const cv::Mat& picture);
  // The next frame of one video (the camera's): its faces followed from
  // frame to frame (host/face_follower.h, the full cascade every
  // detectEvery frames), each with its track's decision; a face whose track
  // has none yet is unknown, with the reason when it was too poor to judge.
  // The tracks start anew when the people change.
  FollowAnswer follow(const cv::Mat& frame, int detectEvery);
  // Decodes a JPEG or PNG (decodePicture) and identifies it; the decoded
  // picture is released before the call returns.
  PictureAnswer identify(const std::string& encoded, long long maxPixels);
  // A new label (chosen under the folder's lock) unless label is given.
  // The host's enrolment pipeline (enrolmentSamples): the largest face of
  // each picture, judged against the quality limits, 20 of them spread
  // evenly when more are usable. The pictures come encoded and are decoded
  // one at a time, each released before the next, so an enrolment holds one
  // decoded picture at a time whatever it sends. Throws ApiError: 400 or 413
  // for a picture decodePicture refuses (naming it), 409 when the label
  // belongs to another name, 422 when no picture shows a usable face.
  struct Encoded {
    std::string filename;
    const std::string* bytes;  // owned by the caller, alive for the call
  };
  // largest: a picture of several faces gives its largest one; otherwise it
  // is skipped, and when no picture is left the enrolment is refused (422)
  // naming it. retry: the request may repeat one already made (it carries
  // an Idempotency-Key): when these very samples are enrolled under this
  // name already, the answer says so and nothing is written again.
  EnrolAnswer enrol(const std::string& name, std::optional<int> label, const std::vector<Encoded>& pictures,
                    long long maxPixels, bool largest = false, bool retry = false);
  // The same in two halves, so that the worker is not held while the model
  // trains: startEnrol (on the worker) makes the samples and starts the
  // change in a child; Pending::wait (off the worker) gives the answer once
  // the change is made. The camera and the pictures are named with the
  // model loaded until then, and with the new one from the next call on.
  struct PendingEnrol {
    EnrolAnswer answer;  // all but the label, name and addedToExisting, which the change decides
    ChildChange change;
    EnrolAnswer wait();
  };
  PendingEnrol startEnrol(const std::string& name, std::optional<int> label, const std::vector<Encoded>& pictures,
                          long long maxPixels, bool largest = false, bool retry = false);
  // A removal (which retrains the model) and a rename, made the same way.
  struct PendingRemoval {
    ChildChange change;
    zvehost::RemovalResult wait();
  };
  PendingRemoval startRemove(int label);
  ChildChange startRename(int label, const std::string& name);

  // Everyone enrolled; while a change runs in a child, as the people were
  // when it began (the folder is locked meanwhile).
  std::vector<zvehost::Person> people();
  zvehost::RemovalResult remove(int label);
  void rename(int label, const std::string& name);

  // A model with at least one person is loaded.
  bool modelReady();

  // Sightings and visitors (serve/visitor_service.cpp): the camera's tracks
  // kept as sightings from keepVisitors() on, and the actions on them.
  void keepVisitors(const zvehost::VisitorBounds& bounds, const std::string& camera);
  zvehost::VisitorStore& visitorStore();
  // Naming a group and adding it to a person, as startEnrol: the
  // embeddings of the group's crops are made on the worker (they need the
  // networks); the naming itself, the store's record of it and the
  // enrolment, in a child. The store reads the child's lines at its next
  // lock. wait() gives the label enrolled and throws what the host's
  // nameVisitor/addVisitor throw.
  struct PendingVisitor {
    ChildChange change;
    int wait();
  };
  PendingVisitor startNameVisitor(long long group, const std::string& name, std::optional<int> label);
  PendingVisitor startAddVisitor(long long group, int label);
  // After a rejection: the decision reads them again.
  void reloadRejections() { reload(); }

 private:
  // Reloads the recogniser when the model or the names file changed (another
  // process, such as zve-face enrol, may write the folder).
  void refresh();
  void reload();
  // The group's crops' samples, made now, for a naming in a child.
  zvehost::VisitorAugment madeAugment(long long group);

  struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileStamp& o) const {
      return exists == o.exists && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
    }
  };
  static FileStamp stamp(const char* path);

  zvehost::CropMode mode_;
  zvehost::Detector detector_;
  zvehost::Embedder embedder_;
  zvehost::Recogniser recogniser_;
  // The model, the names file and the rejections are only ever replaced by
  // a rename, which changes their folder: one stat of the data folder a
  // frame, and of the files only when it changed.
  FileStamp folder_, model_, names_, rejections_;
  std::atomic<int> changing_{0};         // changes running in a child
  std::vector<zvehost::Person> people_;  // the last list read
  bool havePeople_ = false;
  std::unique_ptr<zvehost::FaceFollower> follower_;
  int followEvery_ = 0;
  std::unique_ptr<zvehost::VisitorRecorder> visitors_;  // with a camera
  std::unique_ptr<zvehost::VisitorStore> store_;        // without one
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_FACE_SERVICE_H
