// The host texts a run has asked for printers, shared by the tasks that ask
// servers found by mDNS and by DNS-SD, so that a server is asked once per
// run whoever finds it and however often, and its printers are collected
// once. Each is kept with its request's outcome: a DNS-SD instance whose
// target another task asks already waits for that request's outcome
// instead of asking again.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "printer_request/request_outcome.h"
#include "util/fair_lru_map.h"

namespace discovery {

// How many host texts asked a run remembers; one source's flood of new
// names (an mDNS host's) pushes out only its own.
inline constexpr size_t kMaxHostsRemembered = 4096;

class AskedHosts {
 public:
  explicit AskedHosts(size_t capacity = kMaxHostsRemembered) : asked_(capacity) {}

  // The request for a host text in this run.
  struct Claim {
    std::shared_ptr<RequestOutcome> outcome;  // its outcome, ours or the earlier request's
    // For the first claim of the host text, the Report for its request's
    // tasks; null when the host text was asked already.
    std::shared_ptr<RequestOutcome::Report> report;
  };

  // Claims `host` for a request on behalf of `source` (the announcing
  // host, or the browse domain).
  Claim claim(const std::string& host, const std::string& source);

 private:
  std::mutex mu_;
  util::FairLruMap<std::shared_ptr<RequestOutcome>> asked_;
};

}  // namespace discovery
