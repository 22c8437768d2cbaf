#include "util/tasks.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace util {
namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> queued;
  size_t waiting = 0;       // threads inside the wait below, but for those told to end
  uint64_t generation = 0;  // raised to end the threads waiting at that moment
  std::chrono::milliseconds idleTime{1000};
};

// Never destroyed: threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Made before main, so that a report of memory running out needs none.
const Error uncaughtException = Error::New("uncaught exception");
const Error cannotStartTask = Error::New("cannot start a task");

void serve(Pool& p, std::function<void()> task) {
  std::unique_lock lock(p.mu);
  for (;;) {
    lock.unlock();
    // The task's own business; whoever must hear of it catches inside.
    (void)runCatching(task);
    task = nullptr;  // what the task held goes before the wait
    lock.lock();
    ++p.waiting;
    const uint64_t generation = p.generation;
    const auto idleUntil = std::chrono::steady_clock::now() + p.idleTime;
    const bool got = p.work.wait_until(
        lock, idleUntil, [&] { return !p.queued.empty() || p.generation != generation; });
    if (p.generation != generation) {
      // Retired by retireWaitingThreads: no longer counted as waiting, it takes
      // no task and ends when its idle time is up, as it would have.
      p.work.wait_until(lock, idleUntil, [] { return false; });
      return;
    }
    --p.waiting;
    if (!got) return;
    task = std::move(p.queued.front());
    p.queued.pop_front();
  }
}

}  // namespace

Error currentExceptionError() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return Error::New(fmt::format("uncaught exception: {}", e.what()));
    }
  } catch (...) {
    return uncaughtException;
  }
}

Status startTask(std::function<void()> task) {
  Pool& p = pool();
  try {
    {
      std::lock_guard lock(p.mu);
      // Each waiting thread takes one queued task; when there are as many
      // waiting as queued, one of them takes this one too.
      if (p.waiting > p.queued.size()) {
        p.queued.push_back(std::move(task));
        p.work.notify_one();
        return ok();
      }
    }
    std::thread(serve, std::ref(p), std::move(task)).detach();
    return ok();
  } catch (const std::exception& e) {
    // No thread (system_error) or no memory for its state (bad_alloc).
    try {
      return fail(Error::New(fmt::format("cannot start a task: {}", e.what())));
    } catch (...) {
      return fail(cannotStartTask);
    }
  } catch (...) {
    return fail(cannotStartTask);
  }
}

void retireWaitingThreads() {
  Pool& p = pool();
  std::deque<std::function<void()>> handedOver;
  {
    std::lock_guard lock(p.mu);
    // Tasks queued for the waiting threads but not yet taken go to new ones.
    handedOver.swap(p.queued);
    p.waiting = 0;
    ++p.generation;
    p.work.notify_all();
  }
  for (auto& task : handedOver) {
    try {
      std::thread(serve, std::ref(p), std::move(task)).detach();
    } catch (...) {
      // No thread to be had: the task is dropped, as startTask would refuse it.
    }
  }
}

void setTaskIdleTime(std::chrono::milliseconds idleTime) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idleTime = idleTime;
}

}  // namespace util
