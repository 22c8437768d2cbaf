// The browser's reports of its own failures (an endpoint left out, a send
// or receive error, a datagram that does not decode). They are the
// network's business, not the program's log: they go to standard error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace mdns {

// Anyone on the link can send datagrams that do not decode, as fast as the
// link carries them: at most kReportsPerSecond reports are written in any
// second, then a line that says so, and the next report written says how
// many were left out meanwhile.
inline constexpr int kReportsPerSecond = 5;

class Reporter {
 public:
  // Writes each line ("mdns: " and the text) through `write`; standard
  // error when it is empty.
  explicit Reporter(std::shared_ptr<const util::Clock> clock,
                    std::function<void(const std::string& line)> write = {});

  void report(const std::string& text);

 private:
  std::shared_ptr<const util::Clock> clock_;
  std::function<void(const std::string&)> write_;
  std::mutex mu_;
  util::Clock::time_point windowStart_;
  int inWindow_ = 0;
  unsigned long leftOut_ = 0;
};

}  // namespace mdns
