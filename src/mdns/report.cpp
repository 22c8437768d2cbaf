/*
 * Writes report lines through a callback, limited by a count that restarts with each one-second
 * window.
 */
#include "mdns/report.h"

#include <cstdio>

namespace mdns {

Reporter::Reporter(std::shared_ptr<const util::Clock> clock,
                   std::function<void(const std::string&)> write)
    : clock_(std::move(clock)), write_(std::move(write)) {
  if (!write_) write_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void Reporter::report(const std::string& text) {
  // Held while writing too, so write_ must not call report.
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ == kReportsPerSecond) {
    // Of eight reports in one window, five are written, the sixth brings this line, and the next
    // window opens with "3 reports left out".
    if (leftOut_++ == 0) write_("mdns: further reports left out for a second");
    return;
  }
  ++inWindow_;
  if (leftOut_ > 0) {
    write_("mdns: " + std::to_string(leftOut_) + " reports left out");
    leftOut_ = 0;
  }
  write_("mdns: " + text);
}

}  // namespace mdns
