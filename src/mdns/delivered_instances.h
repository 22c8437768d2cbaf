// The instances one browse has delivered, each once, and the PTR records
// heard for them, which later queries name as known answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "util/fair_lru_map.h"

namespace mdns {

using Clock = std::chrono::steady_clock;

// What a browse remembers of a delivered instance's PTR record, to name it
// as a known answer in later queries.
struct HeardPtr {
  DnsName instance;
  uint32_t ttl = 0;
  Clock::time_point heardAt;
};

// How many delivered instances a browse remembers: a few megabytes with the
// longest names a message can carry.
inline constexpr size_t kMaxDeliveredInstances = 4096;

// The instances delivered in one browse, by key: each is delivered once, and
// again only after a goodbye. Anyone on the link can make up instance names
// without end, so it holds at most `capacity`, and makes room by forgetting
// the least recently heard instance of the host that announced the most: a
// host's flood pushes out only its own instances, never another host's. An
// instance forgotten that way is delivered again when it is next heard of. A
// real network has far fewer instances than that.
class DeliveredInstances {
 public:
  explicit DeliveredInstances(size_t capacity) : delivered_(capacity) {}

  // True when `key` is not remembered as delivered: from now on it is, as
  // announced by `source`. Either way it counts as heard of just now.
  bool deliver(const std::string& key, const std::string& source);
  bool contains(const std::string& key) const { return delivered_.contains(key); }
  // Keeps `ptr` as the last PTR record heard for a delivered `key`.
  void rememberPtr(const std::string& key, HeardPtr ptr);
  // Forgets `key` (a goodbye), so that its next announcement is delivered.
  void forget(const std::string& key) { delivered_.erase(key); }
  size_t size() const { return delivered_.size(); }

  // The PTR records worth naming as known answers at `now`, most recently
  // heard first, with their remaining time to live: those with more than
  // half of it left (RFC 6762, section 7.1).
  std::vector<KnownAnswer> knownAnswers(const DnsName& serviceName, Clock::time_point now) const;

 private:
  util::FairLruMap<std::optional<HeardPtr>> delivered_;
};

}  // namespace mdns
