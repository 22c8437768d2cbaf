// A queue between tasks, with a capacity, or with none: an unbuffered
// hand-off in which a sender waits until a receiver has taken its item.
//
// A receiver that waits on several queues and a deadline at once gives each
// queue the same Signal; every put bumps it, so the receiver tries each queue
// and sleeps on the Signal until something changed or the deadline passed.
// Queues are never closed: a task blocked in put or take ends with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/clock.h"

namespace util {

// Wakes a receiver that waits on several queues.
class Signal {
 public:
  uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until the generation differs from `seen` or `deadline` passes;
  // true when it changed.
  template <typename Clock, typename Duration>
  bool waitForChange(uint64_t seen, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }
  // The same, with `deadline` on `clock`'s time.
  bool waitForChange(uint64_t seen, const Clock& clock, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    while (generation_ == seen) {
      if (clock.now() >= deadline) return false;
      clock.waitUntil(cv_, lock, deadline);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

template <typename T>
class Queue {
 public:
  // capacity 0 makes an unbuffered hand-off.
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full; on an unbuffered queue until a receiver
  // has taken the item.
  void put(T item) {
    std::shared_ptr<Signal> signal;
    {
      std::unique_lock lock(mu_);
      if (capacity_ == 0) {
        auto slot = std::make_shared<Slot>(Slot{std::move(item), false});
        waiting_.push_back(slot);
        changed_.notify_all();
        signal = signal_;
        lock.unlock();
        if (signal) signal->notify();
        lock.lock();
        changed_.wait(lock, [&] { return slot->taken; });
        return;
      }
      changed_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
      changed_.notify_all();
      signal = signal_;
    }
    if (signal) signal->notify();
  }

  // Waits until an item is there and takes it.
  T take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || !waiting_.empty(); });
    return takeLocked();
  }

  // Takes an item if one is there now.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty() && waiting_.empty()) return std::nullopt;
    return takeLocked();
  }

  // Items waiting to be taken (senders blocked on an unbuffered queue count).
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size() + waiting_.size();
  }

  // Every later put notifies `signal`.
  void notifyOnPut(std::shared_ptr<Signal> signal) {
    std::lock_guard lock(mu_);
    signal_ = std::move(signal);
  }

 private:
  struct Slot {
    T item;
    bool taken;
  };

  T takeLocked() {
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      changed_.notify_all();
      return item;
    }
    auto slot = waiting_.front();
    waiting_.pop_front();
    slot->taken = true;
    changed_.notify_all();
    return std::move(slot->item);
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Slot>> waiting_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace util
