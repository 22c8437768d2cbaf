// The other side of the mDNS browser in tests: hand-built DNS messages and a
// responder that hears the browser's query and multicasts those messages.
// It is written on plain sockets, apart from the code under test. Use it
// inside a NetnsScope.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/queue.h"

namespace testsupport {

inline constexpr const char* kVantrelsService = "_vantrels._tcp.local.";

// Builds a DNS message record by record, compressing every name against the
// names written before it, as responders do. Names are dotted text without
// escapes ("Office._vantrels._tcp.local.").
class DnsMessageBuilder {
 public:
  enum class Section { Answer, Authority, Additional };

  // A response with the authoritative-answer bit, identifier 0, by default.
  explicit DnsMessageBuilder(uint16_t flags = 0x8400, uint16_t id = 0);

  DnsMessageBuilder& question(const std::string& name, uint16_t type, uint16_t qclass = 1);
  DnsMessageBuilder& ptr(const std::string& owner, const std::string& target, uint32_t ttl = 4500,
                         Section section = Section::Answer);
  DnsMessageBuilder& srv(const std::string& owner, const std::string& target, uint16_t port,
                         uint32_t ttl = 120, Section section = Section::Additional);
  DnsMessageBuilder& txt(const std::string& owner, const std::vector<std::string>& strings,
                         uint32_t ttl = 4500, Section section = Section::Additional);
  // `address` in dotted decimal form.
  DnsMessageBuilder& a(const std::string& owner, const std::string& address, uint32_t ttl = 120,
                       Section section = Section::Additional);
  // `address` in any standard IPv6 text form.
  DnsMessageBuilder& aaaa(const std::string& owner, const std::string& address, uint32_t ttl = 120,
                          Section section = Section::Additional);
  // A record with the given data bytes (names in it are not compressed).
  DnsMessageBuilder& raw(const std::string& owner, uint16_t type, uint32_t ttl,
                         const std::vector<uint8_t>& data, Section section = Section::Answer);
  // Writes every name in full from here on.
  DnsMessageBuilder& noCompression();

  std::vector<uint8_t> build() const;

 private:
  struct Item {
    std::string owner;
    uint16_t type;
    uint16_t rrclass;
    uint32_t ttl;
    std::vector<uint8_t> data;  // names in it are marked for writing by build()
    std::string dataName;       // PTR and SRV target
    Section section;
  };
  uint16_t flags_;
  uint16_t id_;
  bool compress_ = true;
  std::vector<std::pair<std::string, std::pair<uint16_t, uint16_t>>> questions_;
  std::vector<Item> items_;
};

// The usual announcement of one instance: PTR in the answers, SRV (and TXT,
// A, AAAA when given) in the additional records, all with `ttl` (the PTR
// too, so a ttl of 0 is a goodbye).
struct Announcement {
  std::string instance = "Office";  // label under the service name
  std::string host = "h.local.";
  uint16_t port = 9164;
  std::string ipv4;               // empty: no A record
  std::string ipv6;               // empty: no AAAA record
  std::vector<std::string> text;  // empty: no TXT record
  bool withSrv = true;
  uint32_t ttl = 120;
};
std::vector<uint8_t> buildAnnouncement(const Announcement& a);

// An announcement of `instance` on `host`, at `port`, with no address.
inline Announcement announcementOf(const std::string& instance,
                                   const std::string& host = "h.local.", uint16_t port = 9164) {
  Announcement a;
  a.instance = instance;
  a.host = host;
  a.port = port;
  return a;
}

enum class IpFamily { V4, V6 };

// A query as the responder reads it, with a small parser of its own.
struct HeardQuery {
  IpFamily family = IpFamily::V4;
  std::chrono::steady_clock::time_point at;
  // Each question's name, in lower case with its final dot, and type.
  std::vector<std::pair<std::string, uint16_t>> questions;
  // The known answers: the PTR records of its answer section, as target
  // (lower case, final dot) and time to live.
  std::vector<std::pair<std::string, uint32_t>> knownAnswers;

  bool asks(const std::string& name, uint16_t type) const;
};
// The query in `bytes`; nothing for a response or bytes that do not parse.
std::optional<HeardQuery> readQuery(const std::vector<uint8_t>& bytes, IpFamily family);

inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33;

class MdnsResponder {
 public:
  // Opens an IPv4 and an IPv6 endpoint on port 5353, sharing the port with
  // the browser, and joins the mDNS groups on every interface.
  MdnsResponder();
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Empty when both endpoints are ready; otherwise what failed.
  const std::string& error() const { return error_; }

  // Multicasts `message` to 224.0.0.251:5353 or [ff02::fb]:5353.
  bool send(const std::vector<uint8_t>& message, IpFamily family = IpFamily::V4);
  // Multicasts `message` to 224.0.0.251:5353 from `source` (an IPv4 address
  // of the namespace, 127.0.0.2 say), as another host on the link would.
  static bool sendFrom(const std::string& source, const std::vector<uint8_t>& message);

  // The next query (a datagram with the response bit clear) heard on
  // `family` within `timeout`, as its bytes.
  std::optional<std::vector<uint8_t>> waitForQuery(IpFamily family,
                                                   std::chrono::milliseconds timeout);

  // From now on, a thread of the responder's own hears every query on both
  // families and multicasts back, on the query's family, the messages that
  // `answer` gives for it (none: silence), until the responder is
  // destroyed. waitForQuery is not for use meanwhile.
  using Answerer = std::function<std::vector<std::vector<uint8_t>>(const HeardQuery&)>;
  void answerQueries(Answerer answer);
  // The queries heard by answerQueries so far, in order.
  std::vector<HeardQuery> heardQueries() const;

 private:
  int fd4_ = -1;
  int fd6_ = -1;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread answering_;
  mutable std::mutex mu_;
  std::vector<HeardQuery> heard_;
};

// Multicasts to 224.0.0.251:5353 from one IPv4 address of the namespace
// (127.0.0.2 say), as another host on the link would; sends only.
class MulticastSender {
 public:
  explicit MulticastSender(const std::string& source);
  ~MulticastSender();
  MulticastSender(const MulticastSender&) = delete;
  MulticastSender& operator=(const MulticastSender&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& message);

 private:
  int fd_ = -1;
};

// Takes an item from `queue`, waiting at most `timeout`.
template <typename T>
std::optional<T> takeWithin(util::Queue<T>& queue, std::chrono::milliseconds timeout) {
  auto signal = std::make_shared<util::Signal>();
  queue.notifyOnPut(signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const uint64_t seen = signal->generation();
    if (auto item = queue.tryTake()) return item;
    if (!signal->waitForChange(seen, deadline)) return queue.tryTake();
  }
}

}  // namespace testsupport
