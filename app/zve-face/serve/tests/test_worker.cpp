// The worker's bounded queue: how many jobs it takes while one runs, what
// it does with a job's exception, and that stop runs what is queued.
#include "serve/worker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zveserve {
namespace {

// Holds the worker in its first job until released.
struct Blocker {
  std::promise<void> started, release;
  std::shared_future<void> go{release.get_future().share()};
  void hold(Worker& w) {
    auto job = w.trySubmit([this] {
      started.set_value();
      go.wait();
      return 0;
    });
    ASSERT_TRUE(job.has_value());
    started.get_future().wait();  // running, so no longer in the queue
  }
};

TEST(Worker, TakesExactlyItsCapacityWhileOneRuns) {
  for (size_t capacity : {1u, 2u, 5u}) {
    SCOPED_TRACE(capacity);
    Worker w(capacity);
    Blocker b;
    b.hold(w);
    std::vector<std::future<int>> queued;
    for (size_t i = 0; i < capacity; ++i) {
      EXPECT_FALSE(w.full());
      auto f = w.trySubmit([i] { return static_cast<int>(i); });
      ASSERT_TRUE(f.has_value()) << "job " << i << " of " << capacity;
      queued.push_back(std::move(*f));
    }
    EXPECT_EQ(w.waiting(), capacity);
    EXPECT_TRUE(w.full());
    EXPECT_FALSE(w.trySubmit([] { return -1; }).has_value()) << "one job more than the bound was taken";
    // The follow-up of a change already made is queued all the same, last.
    auto followUp = w.submitAlways([] { return 99; });
    ASSERT_TRUE(followUp.has_value());
    b.release.set_value();
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(queued[i].get(), static_cast<int>(i));  // in order
    EXPECT_EQ(followUp->get(), 99);
    EXPECT_EQ(w.waiting(), 0u);
    EXPECT_TRUE(w.trySubmit([] { return 0; }).has_value());  // room again
  }
}

TEST(Worker, JobExceptionComesOutOfGet) {
  Worker w(2);
  auto f = w.trySubmit([]() -> int { throw std::runtime_error("no face"); });
  ASSERT_TRUE(f.has_value());
  EXPECT_THROW(f->get(), std::runtime_error);
  auto after = w.trySubmit([] { return 7; });  // the thread survived it
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->get(), 7);
}

TEST(Worker, StopRunsQueuedJobsThenRefuses) {
  Worker w(3);
  Blocker b;
  b.hold(w);
  std::atomic<int> ran{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(*w.trySubmit([&ran] { ++ran; }));
  std::thread stopper([&w] { w.stop(); });
  // stop() waits for the running job; release it once stop has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(w.trySubmit([] { return 0; }).has_value());
  EXPECT_FALSE(w.submitAlways([] { return 0; }).has_value());
}

}  // namespace
}  // namespace zveserve
