#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mdns/udp_socket.h"

namespace mdns {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMaxDatagram = 65536;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

util::Error systemError(const std::string& what, int err) {
  return util::Error::New(what + ": " + std::strerror(err));
}

util::Status setOption(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0)
    return util::fail(systemError(what, errno));
  return util::ok();
}

std::string addressText(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

class LinuxMulticastSocket final : public MulticastSocket {
 public:
  LinuxMulticastSocket(Family family, int fd) : family_(family), fd_(fd) {}
  ~LinuxMulticastSocket() override { close(fd_); }

  Family family() const override { return family_; }

  util::Status joinGroup(const NetworkInterface& iface) override {
    int rc;
    if (family_ == Family::IPv4) {
      ip_mreqn req{};
      inet_pton(AF_INET, kGroupV4, &req.imr_multiaddr);
      req.imr_ifindex = static_cast<int>(iface.index);
      rc = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    } else {
      ipv6_mreq req{};
      inet_pton(AF_INET6, kGroupV6, &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = iface.index;
      rc = setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
    }
    if (rc != 0) {
      const char* group = family_ == Family::IPv4 ? kGroupV4 : kGroupV6;
      return util::fail(systemError(std::string("join ") + group + " on " + iface.name, errno));
    }
    return util::ok();
  }

  util::Status sendToGroup(std::span<const uint8_t> datagram) override {
    sockaddr_storage to{};
    socklen_t toLength;
    if (family_ == Family::IPv4) {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_port = htons(kMdnsPort);
      inet_pton(AF_INET, kGroupV4, &a.sin_addr);
      toLength = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kMdnsPort);
      inet_pton(AF_INET6, kGroupV6, &a.sin6_addr);
      toLength = sizeof a;
    }
    const ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), toLength);
    if (n < 0)
      return util::fail(
          systemError(std::string("send to ") + familyName(family_) + " group", errno));
    return util::ok();
  }

  util::Expected<Datagram> receive() override {
    Datagram d;
    d.bytes.resize(kMaxDatagram);
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      // MSG_TRUNC makes the call return the datagram's real length, so an
      // oversized one is recognised instead of being decoded in part.
      const ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::fail(systemError(std::string("receive on ") + familyName(family_), errno));
      }
      d.sender = addressText(from);
      d.tooLong = static_cast<size_t>(n) > d.bytes.size();
      d.bytes.resize(d.tooLong ? 0 : static_cast<size_t>(n));
      return d;
    }
  }

 private:
  Family family_;
  int fd_;
};

}  // namespace

const char* familyName(Family family) { return family == Family::IPv4 ? "udp4" : "udp6"; }

util::Expected<std::vector<NetworkInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::fail(systemError("list network interfaces", errno));
  std::vector<NetworkInterface> out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    const std::string name = it->ifa_name;
    bool seen = false;
    for (const auto& known : out) seen = seen || known.name == name;
    if (seen) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    out.push_back(NetworkInterface{index, name, (it->ifa_flags & IFF_MULTICAST) != 0});
  }
  freeifaddrs(list);
  return out;
}

util::Expected<std::unique_ptr<MulticastSocket>> openMulticastSocket(Family family) {
  const int domain = family == Family::IPv4 ? AF_INET : AF_INET6;
  const int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0)
    return util::fail(systemError(std::string("open ") + familyName(family) + " socket", errno));
  auto sock = std::make_unique<LinuxMulticastSocket>(family, fd);

  if (auto st = setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "set SO_REUSEADDR"); !st)
    return util::fail(st.error());
  if (auto st = setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1, "set SO_REUSEPORT"); !st)
    return util::fail(st.error());

  sockaddr_storage local{};
  socklen_t localLength;
  if (family == Family::IPv4) {
    auto& a = reinterpret_cast<sockaddr_in&>(local);
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    localLength = sizeof a;
    // mDNS traffic carries a hop limit of 255 so that receivers can tell
    // it came from the local link.
    if (auto st = setOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255, "set IP_MULTICAST_TTL"); !st) {
      return util::fail(st.error());
    }
  } else {
    // The IPv4 endpoint hears IPv4 traffic; without this every IPv4
    // datagram would arrive twice.
    if (auto st = setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "set IPV6_V6ONLY"); !st)
      return util::fail(st.error());
    if (auto st = setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "set IPV6_MULTICAST_HOPS");
        !st) {
      return util::fail(st.error());
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(local);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    localLength = sizeof a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    return util::fail(systemError(std::string("bind ") + familyName(family) + " port 5353", errno));
  }
  return std::unique_ptr<MulticastSocket>(std::move(sock));
}

}  // namespace mdns
