// A clock that tests move on at will, for the parts that take a
// util::Clock: time passes only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace testsupport {

class ManualClock final : public util::Clock {
 public:
  // Starts at the steady clock's present, so that times from either mix.
  ManualClock() : now_(std::chrono::steady_clock::now().time_since_epoch()) {}

  time_point now() const override { return time_point(now_.load()); }

  void advance(std::chrono::steady_clock::duration by) { now_ = now_.load() + by; }

  // Returns at once when `until` has come, otherwise after a notification
  // or a millisecond of real time, so that a waiter soon sees time moved on.
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    ++waitsBegun_;
    if (now() >= until) return;
    wake.wait_for(lock, std::chrono::milliseconds(1));
  }

  // A pause moves this clock on by its period at once: the test's time
  // passes as the code under test waits, and no real time does.
  void sleepFor(std::chrono::milliseconds period) const override {
    now_ = now_.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  }

  // How many waits have begun. A lone waiter has acted on the time that
  // advance() set once two more have begun after it: the first looked at
  // the new time, the second began after the waiter did what it called for.
  uint64_t waitsBegun() const { return waitsBegun_.load(); }

 private:
  mutable std::atomic<std::chrono::steady_clock::duration> now_;
  mutable std::atomic<uint64_t> waitsBegun_{0};
};

}  // namespace testsupport
