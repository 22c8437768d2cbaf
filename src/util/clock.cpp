/*
 * Backs the Clock interface with the standard monotonic clock, which changes to the wall time do
 * not move.
 */
#include "util/clock.h"

#include <thread>

namespace util {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    // The result is dropped, so a timeout and a notification look alike to the caller.
    wake.wait_until(lock, until);
  }
  void sleepFor(std::chrono::milliseconds period) const override {
    std::this_thread::sleep_for(period);
  }
};

}  // namespace

std::shared_ptr<const Clock> steadyClock() {
  // Built once, on the first call; later callers share it.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace util
