// The time as the program's waits see it. Parts that wait for periods to
// pass take a Clock from outside, so that tests can move time on at will
// instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Waits on `wake`, with `lock` held on entry and on return, until it is
  // notified or `until` has come by this clock. May return earlier: the
  // caller looks again at what it waits for.
  virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         time_point until) const = 0;

  // Pauses the caller for `period` by this clock (a clock of a test moves
  // itself on instead).
  virtual void sleepFor(std::chrono::milliseconds period) const = 0;
};

// The system's steady clock.
std::shared_ptr<const Clock> steadyClock();

}  // namespace util
