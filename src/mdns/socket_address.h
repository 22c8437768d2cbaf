// The socket addresses that the mDNS endpoints of both platforms build: the
// wildcard they bind, the group they send to, the IPv6 group they join. It
// is written over the BSD socket names that POSIX and Winsock share, and
// includes no system header itself: the platform file
// (udp_socket_<platform>.cpp) includes its own socket headers before it.
#pragma once

#include <cstdint>

#include "mdns/udp_socket.h"

namespace mdns {

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `address` ("224.0.0.251", "ff02::fb") and `port` in `family`; the
// family's wildcard address when `address` is null.
inline SocketAddress socketAddress(Family family, const char* address, uint16_t port) {
  SocketAddress out;
  if (family == Family::IPv4) {
    auto& a = reinterpret_cast<sockaddr_in&>(out.storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (address != nullptr) {
      inet_pton(AF_INET, address, &a.sin_addr);
    } else {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    out.length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (address != nullptr) {
      inet_pton(AF_INET6, address, &a.sin6_addr);
    } else {
      a.sin6_addr = in6addr_any;
    }
    out.length = sizeof a;
  }
  return out;
}

// Membership of the IPv6 `group` on the interface with `index`; both
// platforms join IPv6 groups by index. (IPv4 groups are joined differently:
// by index on Linux, by the interface's address on Windows.)
inline ipv6_mreq ipv6Membership(const char* group, unsigned index) {
  ipv6_mreq req{};
  inet_pton(AF_INET6, group, &req.ipv6mr_multiaddr);
  req.ipv6mr_interface = index;
  return req;
}

}  // namespace mdns
