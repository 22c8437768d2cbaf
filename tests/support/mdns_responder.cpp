/*
 * Plays an mDNS peer on port 5353 and builds and reads the DNS messages it trades.
 * DnsMessageBuilder collects questions and records and turns them into bytes only in build(),
 * through a NameWriter that compresses names. MdnsResponder owns one socket for each IP family; it
 * either hands raw queries to the caller of waitForQuery() or runs a thread that parses them with
 * readQuery(), records them in heard_ under mu_ and multicasts what the callback returns.
 * MulticastSender sends from a chosen IPv4 address.
 */
#include "support/mdns_responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "util/ascii_case.h"

namespace testsupport {
namespace {

constexpr uint16_t kClassIN = 1, kCacheFlush = 0x8000;

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v));
}

// "a.b." and "a.b" both give {"a", "b"}, and "" or "." gives none. Every dot splits, so a dot
// inside an instance name makes a further label.
std::vector<std::string> splitLabels(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::vector<std::string> labels;
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    const size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// Writes names as length-prefixed labels and replaces a tail already written with a two-byte
// pointer. With "host.local." at offset 12, "local." is at 17, so "other.local." becomes the label
// "other" and C0 11. Offsets count from the start of `out`, which must therefore hold the message
// from its first byte.
class NameWriter {
 public:
  NameWriter(std::vector<uint8_t>& out, bool compress) : out_(out), compress_(compress) {}
  void write(const std::string& name) {
    const auto labels = splitLabels(name);
    for (size_t i = 0; i < labels.size(); ++i) {
      std::string suffix;
      // Keys are in lower case because DNS names match without regard to case; the bytes written
      // keep the caller's case.
      for (size_t k = i; k < labels.size(); ++k) suffix += util::toLowerAscii(labels[k]) + ".";
      if (compress_) {
        if (auto it = offsets_.find(suffix); it != offsets_.end()) {
          putU16(out_, static_cast<uint16_t>(0xC000 | it->second));
          return;
        }
        // A pointer has 14 bits for the offset, so positions beyond its reach are not remembered.
        if (out_.size() < 0x3FFF) offsets_.emplace(suffix, static_cast<uint16_t>(out_.size()));
      }
      out_.push_back(static_cast<uint8_t>(labels[i].size()));
      out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    out_.push_back(0);
  }

 private:
  std::vector<uint8_t>& out_;
  bool compress_;
  std::map<std::string, uint16_t> offsets_;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

int openEndpoint(int domain, std::string& error) {
  const int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return -1;
  }
  const int one = 1, ttl = 255;
  // Both options must come before bind(): they let this socket share port 5353 with others on the
  // host, such as a MulticastSender.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t length;
  if (domain == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(local);
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    length = sizeof a;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(local);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    length = sizeof a;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    error = errnoText("bind port 5353");
    close(fd);
    return -1;
  }
  // Joins the group on each interface listed, so queries arrive whichever one they come in on. The
  // array ends with an entry of index 0. A failed join does not stop the rest.
  struct if_nameindex* names = if_nameindex();
  for (auto* n = names; n && n->if_index != 0; ++n) {
    if (domain == AF_INET) {
      ip_mreqn req{};
      inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
      req.imr_ifindex = static_cast<int>(n->if_index);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    } else {
      ipv6_mreq req{};
      inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = n->if_index;
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
    }
  }
  if (names) if_freenameindex(names);
  return fd;
}

}  // namespace

DnsMessageBuilder::DnsMessageBuilder(uint16_t flags, uint16_t id) : flags_(flags), id_(id) {}

DnsMessageBuilder& DnsMessageBuilder::question(const std::string& name, uint16_t type,
                                               uint16_t qclass) {
  questions_.push_back({name, {type, qclass}});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::ptr(const std::string& owner, const std::string& target,
                                          uint32_t ttl, Section section) {
  // The target stays a name until build(), since its compressed form depends on what precedes it.
  // PTR records go without the cache-flush bit because several responders may share one.
  items_.push_back(Item{owner, kTypePTR, kClassIN, ttl, {}, target, section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::srv(const std::string& owner, const std::string& target,
                                          uint16_t port, uint32_t ttl, Section section) {
  std::vector<uint8_t> data;
  putU16(data, 0);
  putU16(data, 0);
  putU16(data, port);
  items_.push_back(Item{owner, kTypeSRV, kClassIN | kCacheFlush, ttl, data, target, section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::txt(const std::string& owner,
                                          const std::vector<std::string>& strings, uint32_t ttl,
                                          Section section) {
  std::vector<uint8_t> data;
  // Each string gets a one-byte length in front, so it can have at most 255 bytes: "a=1" becomes
  // 03 and three characters.
  for (const auto& s : strings) {
    data.push_back(static_cast<uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  items_.push_back(Item{owner, kTypeTXT, kClassIN | kCacheFlush, ttl, data, "", section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::a(const std::string& owner, const std::string& address,
                                        uint32_t ttl, Section section) {
  std::vector<uint8_t> data(4);
  inet_pton(AF_INET, address.c_str(), data.data());
  items_.push_back(Item{owner, kTypeA, kClassIN | kCacheFlush, ttl, data, "", section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::aaaa(const std::string& owner, const std::string& address,
                                           uint32_t ttl, Section section) {
  std::vector<uint8_t> data(16);
  inet_pton(AF_INET6, address.c_str(), data.data());
  items_.push_back(Item{owner, kTypeAAAA, kClassIN | kCacheFlush, ttl, data, "", section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::raw(const std::string& owner, uint16_t type, uint32_t ttl,
                                          const std::vector<uint8_t>& data, Section section) {
  items_.push_back(Item{owner, type, kClassIN, ttl, data, "", section});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::noCompression() {
  compress_ = false;
  return *this;
}

std::vector<uint8_t> DnsMessageBuilder::build() const {
  std::vector<uint8_t> out;
  putU16(out, id_);
  putU16(out, flags_);
  putU16(out, static_cast<uint16_t>(questions_.size()));
  // Items are kept in call order, but the format wants them grouped by section, with the counts
  // first; hence one pass to count and another to write, both in this order.
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    uint16_t count = 0;
    for (const auto& item : items_) count += item.section == s;
    putU16(out, count);
  }
  NameWriter names(out, compress_);
  for (const auto& [name, typeClass] : questions_) {
    names.write(name);
    putU16(out, typeClass.first);
    putU16(out, typeClass.second);
  }
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    for (const auto& item : items_) {
      if (item.section != s) continue;
      names.write(item.owner);
      putU16(out, item.type);
      putU16(out, item.rrclass);
      putU32(out, item.ttl);
      // The data length is known only once the name is written, perhaps compressed, so two bytes
      // are reserved and filled in afterwards. Data of the label "x" plus a pointer takes 4 bytes
      // and gives 00 04; the 2 subtracted is the length field itself.
      const size_t lengthAt = out.size();
      putU16(out, 0);
      out.insert(out.end(), item.data.begin(), item.data.end());
      if (!item.dataName.empty()) names.write(item.dataName);
      const size_t length = out.size() - lengthAt - 2;
      out[lengthAt] = static_cast<uint8_t>(length >> 8);
      out[lengthAt + 1] = static_cast<uint8_t>(length);
    }
  }
  return out;
}

// Empty text or address fields leave their record out, as does withSrv when false. A ttl of 0
// makes the message a goodbye, which tells listeners to drop the records.
std::vector<uint8_t> buildAnnouncement(const Announcement& a) {
  const std::string fullName = a.instance + "." + kVantrelsService;
  DnsMessageBuilder b;
  b.ptr(kVantrelsService, fullName, a.ttl);
  if (a.withSrv) b.srv(fullName, a.host, a.port, a.ttl);
  if (!a.text.empty()) b.txt(fullName, a.text, a.ttl);
  if (!a.ipv4.empty()) b.a(a.host, a.ipv4, a.ttl);
  if (!a.ipv6.empty()) b.aaaa(a.host, a.ipv6, a.ttl);
  return b.build();
}

MdnsResponder::MdnsResponder() {
  fd4_ = openEndpoint(AF_INET, error_);
  // Tried only after IPv4 succeeded, so error_ keeps the first failure. If only this one fails,
  // fd4_ stays open and error_ tells why.
  if (fd4_ >= 0) fd6_ = openEndpoint(AF_INET6, error_);
}

MdnsResponder::~MdnsResponder() {
  // The thread uses both sockets, so it has to end before they are closed; when idle it sees the
  // flag within one 50 ms poll.
  stopping_ = true;
  if (answering_.joinable()) answering_.join();
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
}

bool HeardQuery::asks(const std::string& name, uint16_t type) const {
  // readQuery() stores names in lower case with a final dot, so `name` may have any case but needs
  // that dot.
  const std::string wanted = util::toLowerAscii(name);
  for (const auto& [n, t] : questions) {
    if (n == wanted && t == type) return true;
  }
  return false;
}

namespace {

// A name at `pos` of `m`, following compression pointers (each must point
// backwards); false when it does not parse. `pos` moves past the name.
bool readName(const std::vector<uint8_t>& m, size_t& pos, std::string& out) {
  std::vector<std::string> labels;
  size_t cursor = pos, limit = m.size();
  bool jumped = false;
  // Backward pointers alone do not rule out a loop: a label at 12 followed by a pointer to 12
  // would repeat for ever. The hop limit ends it, and counts labels and pointers alike.
  for (int hops = 0; hops < 64; ++hops) {
    if (cursor >= m.size()) return false;
    const uint8_t length = m[cursor];
    if (length == 0) {
      if (!jumped) pos = cursor + 1;
      std::string name;
      for (const auto& label : labels) name.append(label).push_back('.');
      out = name.empty() ? std::string(".") : std::move(name);
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (cursor + 1 >= m.size()) return false;
      // The low 14 bits are the offset from the start of the message: C0 0C points to 12, just
      // after the header.
      const size_t target = static_cast<size_t>(length & 0x3F) << 8 | m[cursor + 1];
      if (target >= cursor) return false;
      if (!jumped) pos = cursor + 2;
      jumped = true;
      cursor = target;
      continue;
    }
    if (cursor + 1 + length > limit) return false;
    labels.push_back(
        util::toLowerAscii(std::string(m.begin() + static_cast<long>(cursor) + 1,
                                       m.begin() + static_cast<long>(cursor) + 1 + length)));
    cursor += 1 + length;
  }
  return false;
}

uint16_t u16At(const std::vector<uint8_t>& m, size_t pos) {
  return static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]);
}

}  // namespace

std::optional<HeardQuery> readQuery(const std::vector<uint8_t>& m, IpFamily family) {
  // A DNS header has 12 bytes, and the top bit of the third marks a response, so answers looped
  // back to this socket are dropped.
  if (m.size() < 12 || (m[2] & 0x80)) return std::nullopt;
  HeardQuery q;
  q.family = family;
  q.at = std::chrono::steady_clock::now();
  const uint16_t questions = u16At(m, 4), answers = u16At(m, 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    std::string name;
    if (!readName(m, pos, name) || pos + 4 > m.size()) return std::nullopt;
    q.questions.emplace_back(name, u16At(m, pos));
    pos += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    std::string owner;
    // Ten fixed bytes follow the owner: type 2, class 2, ttl 4, length 2. A ttl of 00 00 11 94
    // reads as 4500.
    if (!readName(m, pos, owner) || pos + 10 > m.size()) return std::nullopt;
    const uint16_t type = u16At(m, pos);
    const uint32_t ttl = static_cast<uint32_t>(u16At(m, pos + 4)) << 16 | u16At(m, pos + 6);
    const size_t length = u16At(m, pos + 8);
    pos += 10;
    if (pos + length > m.size()) return std::nullopt;
    if (type == kTypePTR) {
      size_t at = pos;
      std::string target;
      if (!readName(m, at, target)) return std::nullopt;
      q.knownAnswers.emplace_back(target, ttl);
    }
    pos += length;
  }
  return q;
}

// Call this once at most: assigning to a thread that is still joinable ends the program. `answer`
// runs on the new thread, so what it refers to must outlive that thread and be guarded if shared.
void MdnsResponder::answerQueries(Answerer answer) {
  answering_ = std::thread([this, answer = std::move(answer)] {
    while (!stopping_) {
      pollfd fds[2] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        std::vector<uint8_t> buf(65536);
        const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        buf.resize(static_cast<size_t>(n));
        const IpFamily family = i == 0 ? IpFamily::V4 : IpFamily::V6;
        auto query = readQuery(buf, family);
        if (!query) continue;
        {
          // Recorded first, and with the lock released before `answer` runs, so a test that sees
          // the answer finds the query, and `answer` may call heardQueries().
          std::lock_guard lock(mu_);
          heard_.push_back(*query);
        }
        for (const auto& message : answer(*query)) send(message, family);
      }
    }
  });
}

std::vector<HeardQuery> MdnsResponder::heardQueries() const {
  std::lock_guard lock(mu_);
  return heard_;
}

bool MdnsResponder::send(const std::vector<uint8_t>& message, IpFamily family) {
  sockaddr_storage to{};
  socklen_t length;
  int fd;
  if (family == IpFamily::V4) {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
    length = sizeof a;
    fd = fd4_;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    inet_pton(AF_INET6, "ff02::fb", &a.sin6_addr);
    length = sizeof a;
    fd = fd6_;
  }
  return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
         static_cast<ssize_t>(message.size());
}

bool MdnsResponder::sendFrom(const std::string& source, const std::vector<uint8_t>& message) {
  MulticastSender sender(source);
  return sender.ok() && sender.send(message);
}

MulticastSender::MulticastSender(const std::string& source) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1, ttl = 255;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(5353);
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  in_addr via = from.sin_addr;
  // Sends out through the interface that has `source`; bind() below then makes it the sender
  // address and fails when it is not an address of this host.
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

MulticastSender::~MulticastSender() {
  if (fd_ >= 0) close(fd_);
}

bool MulticastSender::send(const std::vector<uint8_t>& message) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(message.size());
}

// Reads the same sockets as the answerQueries() thread, which would take some of the datagrams, so
// use one or the other. What it returns is not added to heard_.
std::optional<std::vector<uint8_t>> MdnsResponder::waitForQuery(IpFamily family,
                                                                std::chrono::milliseconds timeout) {
  const int fd = family == IpFamily::V4 ? fd4_ : fd6_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew each round, so that skipped answers do not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 12 || (buf[2] & 0x80)) continue;  // our own answers come back too
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace testsupport
