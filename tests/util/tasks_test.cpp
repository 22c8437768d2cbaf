// Tasks on reused threads: no limit on how many run at once, a waiting
// thread takes the next task instead of a new thread being made, and an
// exception that escapes a task ends that task alone.
#include "util/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How many tasks of this file ran on the current thread before the one
// running now. A new thread starts at 0, so a task that finds 1 or more was
// handed to a thread that had already run one: the pool reused it.
thread_local int tasksRunHere = 0;

// Every task of this file goes through here, so that any thread of the pool
// that a later test meets has counted its tasks.
util::Status startCounted(std::function<void(int earlierTasksHere)> task) {
  return util::startTask([task = std::move(task)] { task(tasksRunHere++); });
}

TEST(StartTask, AsManyRunAtOnceAsAreStarted) {
  // Every task waits until all have started: a bounded pool would stall.
  constexpr int count = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(startCounted([&](int) {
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

// Runs one task and returns how many tasks its thread had run before it.
int runOne() {
  std::promise<int> earlier;
  EXPECT_TRUE(startCounted([&earlier](int n) { earlier.set_value(n); }));
  const int n = earlier.get_future().get();
  // The thread goes back to waiting right after the task returns.
  std::this_thread::sleep_for(50ms);
  return n;
}

TEST(StartTask, AWaitingThreadTakesTheNextTask) {
  util::setTaskIdleTime(10s);
  runOne();
  for (int i = 0; i < 5; ++i) EXPECT_GE(runOne(), 1) << "task " << i << " got a new thread";
  util::setTaskIdleTime(1s);
}

TEST(StartTask, AnEscapingExceptionEndsItsTaskAloneAndTheThreadGoesOn) {
  util::setTaskIdleTime(10s);
  static thread_local bool sawException = false;
  std::promise<void> thrown;
  ASSERT_TRUE(startCounted([&thrown](int) {
    sawException = true;
    thrown.set_value();
    throw std::bad_alloc();
  }));
  thrown.get_future().get();
  std::this_thread::sleep_for(50ms);

  // Tasks that hold their threads take the waiting threads one by one, an
  // earlier test's included, until one lands on the thread that saw the
  // exception, or on a new thread: then no thread was waiting any more.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  bool found = false;
  for (int i = 0; i < 1000 && !found; ++i) {
    auto where = std::make_shared<std::promise<std::pair<bool, int>>>();
    ASSERT_TRUE(startCounted([held, where](int earlier) {
      where->set_value({sawException, earlier});
      std::unique_lock lock(held->mu);
      held->cv.wait(lock, [&] { return held->released; });
    }));
    const auto [onThatThread, earlier] = where->get_future().get();
    found = onThatThread;
    if (earlier == 0) break;
  }
  {
    std::lock_guard lock(held->mu);
    held->released = true;
  }
  held->cv.notify_all();
  EXPECT_TRUE(found) << "the thread that saw the exception took no further task";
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
