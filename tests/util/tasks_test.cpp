// Tasks on reused threads: no limit on how many run at once, and a waiting
// thread takes the next task instead of a new thread being made.
#include "util/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StartTask, AsManyRunAtOnceAsAreStarted) {
  // Every task waits until all have started: a bounded pool would stall.
  constexpr int count = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(util::startTask([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == count; });
      ++finished;
      cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == count; }));
}

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(StartTask, AWaitingThreadTakesTheNextTask) {
  util::setTaskIdleTime(10s);
  auto runOne = [] {
    std::promise<void> done;
    ASSERT_TRUE(util::startTask([&done] { done.set_value(); }));
    done.get_future().get();
    // The thread goes back to waiting right after the task returns.
    std::this_thread::sleep_for(50ms);
  };
  runOne();
  const size_t before = threadCount();
  for (int i = 0; i < 5; ++i) runOne();
  // Threads may end (an earlier test's, idle too long), none is added.
  EXPECT_LE(threadCount(), before);
  util::setTaskIdleTime(1s);
}

}  // namespace
