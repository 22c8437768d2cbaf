// The mDNS service browser: asks the local network for the instances of a
// service type, again and again at growing intervals, asks about instances
// heard of without their SRV record, and delivers each instance once per
// browse, when its SRV record is in hand, on a queue, for as long as the
// process lives. It also answers lookups of the host names it hears of,
// asking the link for their addresses when it has none (docs/mdns.md).
#pragma once

#include <array>
#include <chrono>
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
#include "mdns/udp_socket.h"
#include "util/expected.h"
#include "util/queue.h"

namespace mdns {

using Clock = std::chrono::steady_clock;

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
  // The address of the host that sent the message: whoever announced it.
  // Not part of the entry's printed forms.
  std::string source;
};

using EntryQueue = util::Queue<ServiceEntry>;

// Dotted decimal form.
std::string ipv4Text(const std::array<uint8_t, 4>& address);
// Shortest standard form: lower-case hex, the longest run of zero groups as "::".
std::string ipv6Text(const std::array<uint8_t, 16>& address);

// An instance found in one message; `key` identifies it across messages.
struct FoundInstance {
  std::string key;
  DnsName fullName;
  ServiceEntry entry;
  bool hasSrv = false;             // the message held the instance's SRV record
  std::optional<uint32_t> ptrTtl;  // the time to live of its PTR record, when one was there
};

// The instances that one message names for `serviceName` (e.g.
// "_vantrels._tcp.local."), with `service` and `domain` filled in: PTR
// records of the service name point at instances, SRV and TXT records under
// it describe them, and A and AAAA records for an instance's host give its
// addresses (the first of each kind wins).
std::vector<FoundInstance> instancesInMessage(const Message& message, const DnsName& serviceName,
                                              std::string_view service, std::string_view domain);

// What a browse remembers of a delivered instance's PTR record, to name it
// as a known answer in later queries.
struct HeardPtr {
  DnsName instance;
  uint32_t ttl = 0;
  Clock::time_point heardAt;
};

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
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // Keeps `ptr` as the last PTR record heard for a delivered `key`.
  void rememberPtr(const std::string& key, HeardPtr ptr);
  // Forgets `key` (a goodbye), so that its next announcement is delivered.
  void forget(const std::string& key);
  size_t size() const { return order_.size(); }

  // The PTR records worth naming as known answers at `now`, most recently
  // heard first, with their remaining time to live: those with more than
  // half of it left (RFC 6762, section 7.1).
  std::vector<KnownAnswer> knownAnswers(const DnsName& serviceName, Clock::time_point now) const;

 private:
  struct Delivered {
    std::string key;
    std::optional<HeardPtr> ptr;
  };
  size_t capacity_;
  std::list<Delivered> order_;  // least recently heard of first
  std::unordered_map<std::string_view, std::list<Delivered>::iterator> index_;
};

// How many delivered instances a browse remembers: a few megabytes with the
// longest names a message can carry.
inline constexpr size_t kMaxDeliveredInstances = 4096;

// When the browser asks (RFC 6762, section 5.2). Tests shorten the times.
struct QuerySchedule {
  // Between the first two queries for the service; each later interval is
  // twice the one before. Questions about one instance or host follow the
  // same pattern: asked at once, after this, then after twice this.
  std::chrono::milliseconds firstInterval{1000};
  // Messages of such questions go out at most this often, however many
  // instances and hosts are waiting to be asked about.
  std::chrono::milliseconds questionSpacing{100};
};

// Bounds on what the link can make the browser ask and hold.
inline constexpr int kMaxQuestionsPerName = 3;         // then the name is given up
inline constexpr size_t kMaxInstancesAskedAbout = 64;  // at once; others wait to be heard again
inline constexpr size_t kMaxInstancesAskedAboutPerSource = 16;  // of those, announced by one host
inline constexpr size_t kMaxHostsAskedAbout = 64;  // at once; further lookups fail at once
inline constexpr size_t kMaxHostsKnown = 1024;     // names whose addresses are kept
inline constexpr size_t kMaxAddressesPerHost = 8;
inline constexpr size_t kMaxQueryBytes = 1440;  // one Ethernet frame, as RFC 6762 advises

// Instances waiting to go onto the entry queue: the receivers never wait
// for it, so what the entry queue cannot take yet waits here, at most
// kMaxWaitingPerSource for one announcing host (its oldest dropped first)
// and kMaxWaitingEntries in all; the hosts' instances go on in turn.
inline constexpr size_t kMaxWaitingPerSource = 16;
inline constexpr size_t kMaxWaitingEntries = 256;

// An address heard for a host name.
struct HostAddress {
  Family family = Family::IPv4;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  unsigned interfaceIndex = 0;      // link-local IPv6: the interface it was heard on
};

class Browser {
 public:
  // Opens the IPv4 and IPv6 endpoints and joins the mDNS groups on every
  // multicast interface. Fails when neither endpoint opens, when the
  // interfaces cannot be listed, or when no group could be joined at all.
  static util::Expected<std::unique_ptr<Browser>> create(QuerySchedule schedule = {});

  // Sends the first query for `service` in `domain` ("" means "local") from
  // each endpoint, asks again at growing intervals for as long as the
  // process lives, and delivers the instances heard from then on into
  // `entries`, each once, again only after it said goodbye (time to live
  // 0), the announcing hosts in turn. An instance dropped while waiting for
  // the queue (kMaxWaitingPerSource) is delivered when next heard. Fails
  // only when the query cannot be built. Reception, delivery and the
  // questions run on detached threads that hold what they use, so
  // destroying the Browser stops nothing and nothing ever waits for them;
  // a full entry queue holds up delivery alone, never reception.
  util::Status browse(std::string_view service, std::string_view domain,
                      std::shared_ptr<EntryQueue> entries);

  // The addresses of `host` ("h.local." or "h.local") heard from the link.
  // When none has been heard and `ask` is set, asks for its A and AAAA
  // records as the schedule says and waits for the first answer until
  // `until`; fails when none comes or too many hosts are being asked about.
  util::Expected<std::vector<HostAddress>> lookupHost(std::string_view host,
                                                      Clock::time_point until, bool ask);

  struct State;

 private:
  explicit Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mdns
