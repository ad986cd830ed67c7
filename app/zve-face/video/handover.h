// A bounded hand-over between two threads: the video commands decode and
// write video on threads of their own while the library runs on the main
// one. push() waits while the queue is full, so that a fast producer keeps
// at most `capacity` items (frames) ahead; close() wakes both sides.
#ifndef ZVE_FACE_VIDEO_HANDOVER_H
#define ZVE_FACE_VIDEO_HANDOVER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace zvecli {

template <class T>
class Handover {
 public:
  explicit Handover(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

  // Waits for room; false (item dropped) once the hand-over is closed.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits for an item; false when the hand-over is closed and empty.
  bool pop(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return true;
  }

  // No more pushes; what was pushed can still be popped.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zvecli

#endif  // ZVE_FACE_VIDEO_HANDOVER_H
