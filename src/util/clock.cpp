#include "util/clock.h"

namespace util {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    wake.wait_until(lock, until);
  }
};

}  // namespace

std::shared_ptr<const Clock> steadyClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace util
