// The one time limit of an exchange, handed to every step that may wait or
// loop. Internal to the http module.
#pragma once

#include <fmt/format.h>

#include <chrono>

#include "http/failure_kind.h"
#include "util/error.h"

namespace http {

using Clock = std::chrono::steady_clock;

// The end of an exchange's time limit, and the limit itself for messages.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;

  bool passed() const { return Clock::now() >= at; }
  util::Error exceeded() const {
    return withFailureKind(
        util::Error::New(fmt::format("time limit of {} ms exceeded", limit.count())),
        FailureKind::timedOut);
  }
};

}  // namespace http
