#include "util/tasks.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace util {
namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> queued;
  size_t waiting = 0;  // threads inside the wait below
  std::chrono::milliseconds idleTime{1000};
};

// Never destroyed: threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void serve(Pool& p, std::function<void()> task) {
  std::unique_lock lock(p.mu);
  for (;;) {
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the wait
    lock.lock();
    ++p.waiting;
    const bool got = p.work.wait_for(lock, p.idleTime, [&] { return !p.queued.empty(); });
    --p.waiting;
    if (!got) return;
    task = std::move(p.queued.front());
    p.queued.pop_front();
  }
}

}  // namespace

Status startTask(std::function<void()> task) {
  Pool& p = pool();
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
  try {
    std::thread(serve, std::ref(p), std::move(task)).detach();
  } catch (const std::system_error& e) {
    return fail(Error::New(fmt::format("cannot start a task: {}", e.what())));
  }
  return ok();
}

void setTaskIdleTime(std::chrono::milliseconds idleTime) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idleTime = idleTime;
}

}  // namespace util
