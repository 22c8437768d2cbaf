// The mDNS service browser: asks the local network once for the instances
// of a service type and delivers every instance it then hears of, once per
// browse, on a queue, for as long as the process lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mdns/dns_message.h"
#include "util/expected.h"
#include "util/queue.h"

namespace mdns {

// One service instance as the records of one message describe it.
struct ServiceEntry {
  std::string name;     // instance name: the full name without the service name
  std::string service;  // service type, "_vantrels._tcp"
  std::string domain;   // "local"
  std::string host;     // target of the SRV record, final dot kept; empty when unknown
  uint16_t port = 0;    // 0 when unknown
  std::vector<std::string> text;
  uint32_t ttl = 0;
  std::optional<std::array<uint8_t, 4>> addrV4;
  std::optional<std::array<uint8_t, 16>> addrV6;
};

using EntryQueue = util::Queue<ServiceEntry>;

// Dotted decimal form.
std::string ipv4Text(const std::array<uint8_t, 4>& address);
// Shortest standard form: lower-case hex, the longest run of zero groups as "::".
std::string ipv6Text(const std::array<uint8_t, 16>& address);

// An instance found in one message; `key` identifies it across messages.
struct FoundInstance {
  std::string key;
  ServiceEntry entry;
};

// The instances that one message names for `serviceName` (e.g.
// "_vantrels._tcp.local."), with `service` and `domain` filled in: PTR
// records of the service name point at instances, SRV and TXT records under
// it describe them, and A and AAAA records for an instance's host give its
// addresses (the first of each kind wins).
std::vector<FoundInstance> instancesInMessage(const Message& message, const DnsName& serviceName,
                                              std::string_view service, std::string_view domain);

// The instances delivered in one browse, by key: each is delivered once, and
// again only after a goodbye. Anyone on the link can make up instance names
// without end, so it holds at most `capacity` and then forgets the instance
// heard of least recently; such an instance is delivered again when it is
// next heard of. A real network has far fewer instances than that.
class DeliveredInstances {
 public:
  explicit DeliveredInstances(size_t capacity) : capacity_(capacity) {}
  // The index points into the list's nodes: moved along, never copied.
  DeliveredInstances(DeliveredInstances&&) = default;
  DeliveredInstances& operator=(DeliveredInstances&&) = default;
  DeliveredInstances(const DeliveredInstances&) = delete;
  DeliveredInstances& operator=(const DeliveredInstances&) = delete;

  // True when `key` is not remembered as delivered: from now on it is.
  // Either way it counts as heard of just now.
  bool deliver(const std::string& key);
  // Forgets `key` (a goodbye), so that its next announcement is delivered.
  void forget(const std::string& key);
  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::list<std::string> order_;  // least recently heard of first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

// How many delivered instances a browse remembers: a few megabytes with the
// longest names a message can carry.
inline constexpr size_t kMaxDeliveredInstances = 4096;

class Browser {
 public:
  // Opens the IPv4 and IPv6 endpoints and joins the mDNS groups on every
  // multicast interface. Fails when neither endpoint opens, when the
  // interfaces cannot be listed, or when no group could be joined at all.
  static util::Expected<std::unique_ptr<Browser>> create();

  // Sends one query for `service` in `domain` ("" means "local") from each
  // endpoint and delivers the instances heard from then on into `entries`,
  // each once, again only after it said goodbye (time to live 0). Fails only
  // when the query cannot be built. Reception runs on detached threads that
  // hold what they use, so destroying the Browser stops nothing and nothing
  // ever waits for them.
  util::Status browse(std::string_view service, std::string_view domain,
                      std::shared_ptr<EntryQueue> entries);

  struct State;

 private:
  explicit Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mdns
