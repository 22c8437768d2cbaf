// Tasks on reused threads: no limit on how many run at once, a waiting
// thread takes the next task instead of a new thread being made, and an
// exception that escapes a task ends that task alone.
#include "util/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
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

TEST(StartTask, AnEscapingExceptionEndsItsTaskAloneAndTheThreadGoesOn) {
  util::setTaskIdleTime(10s);
  std::promise<void> thrown;
  ASSERT_TRUE(util::startTask([&thrown] {
    thrown.set_value();
    throw std::bad_alloc();
  }));
  thrown.get_future().get();
  std::this_thread::sleep_for(50ms);
  const size_t before = threadCount();
  std::promise<void> ran;
  ASSERT_TRUE(util::startTask([&ran] { ran.set_value(); }));
  ran.get_future().get();
  EXPECT_LE(threadCount(), before);  // the thread that saw the exception took it
  util::setTaskIdleTime(1s);
}

TEST(RunCatching, WhatEscapesBecomesAnErrorValue) {
  struct Case {
    const char* what;
    std::function<void()> fn;
    const char* text;  // nullptr: no error
  };
  const Case cases[] = {
      {"nothing escapes", [] {}, nullptr},
      {"no memory", [] { throw std::bad_alloc(); }, "uncaught exception: std::bad_alloc"},
      {"a standard exception", [] { throw std::runtime_error("broken"); },
       "uncaught exception: broken"},
      {"anything else", [] { throw 42; }, "uncaught exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const util::Status st = util::runCatching(c.fn);
    if (!c.text) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
  }
}

}  // namespace
