// The one thread that makes every call into libzve_face.so (the library
// shares its globals without locking), fed by a bounded queue: a job that
// finds the queue full is refused at once instead of waiting.
#ifndef ZVE_FACE_SERVE_WORKER_H
#define ZVE_FACE_SERVE_WORKER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace zveserve {

class Worker {
 public:
  // capacity: jobs that may wait while one runs.
  explicit Worker(size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues job and returns the future of its result (an exception thrown by
  // the job comes out of get()), or nothing when the queue is full or the
  // worker has stopped.
  template <class Job>
  auto trySubmit(Job job) -> std::optional<std::future<std::invoke_result_t<Job>>> {
    return submit(std::move(job), true);
  }

  // Queues job even when the queue is full (for the short follow-up of a
  // change already made, which must not be refused); nothing when the
  // worker has stopped.
  template <class Job>
  auto submitAlways(Job job) -> std::optional<std::future<std::invoke_result_t<Job>>> {
    return submit(std::move(job), false);
  }

  // Jobs waiting (the running one not counted).
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }
  bool full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() >= capacity_;
  }
  size_t capacity() const { return capacity_; }

  // Refuses new jobs, lets the queued ones finish and joins the thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  template <class Job>
  auto submit(Job job, bool bounded) -> std::optional<std::future<std::invoke_result_t<Job>>> {
    using Result = std::invoke_result_t<Job>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || (bounded && jobs_.size() >= capacity_)) return std::nullopt;
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_WORKER_H
