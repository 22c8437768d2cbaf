// The socket addresses that the mDNS endpoints of both platforms build and
// read: the wildcard they bind, the group they send to, the IPv6 group they
// join, the sender and the control messages of a datagram received. It is
// written over the BSD socket names that POSIX and Winsock share, and
// includes no system header itself: the platform file
// (udp_socket_<platform>.cpp) includes its own socket headers before it.
#pragma once

#include <cstdint>
#include <cstring>

#include "mdns/system_socket.h"
#include "mdns/udp_socket.h"
#include "netif/address_bytes.h"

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

// The sender of a received datagram: its address as text and as bytes, and
// its port.
inline void readSender(const sockaddr_storage& from, ReceivedDatagram& d) {
  char text[INET6_ADDRSTRLEN] = {};
  d.sourceBytes = netif::addressBytes(reinterpret_cast<const sockaddr*>(&from));
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    d.address = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "";
    d.port = ntohs(a.sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    d.address = inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) ? text : "";
    d.port = ntohs(a.sin6_port);
  }
}

// What one control message of a received datagram tells, from its level,
// type and data: the arrival interface and destination address
// (IP_PKTINFO, IPV6_PKTINFO), or the TTL (IP_TTL, or `ipTtlType` where the
// platform names it otherwise) or hop limit (IPV6_HOPLIMIT).
inline void readControlMessage(int level, int type, const unsigned char* data, ReceivedDatagram& d,
                               int ipTtlType = IP_TTL) {
  if (level == IPPROTO_IP && type == IP_PKTINFO) {
    in_pktinfo info;
    std::memcpy(&info, data, sizeof info);
    d.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
    const auto* b = reinterpret_cast<const uint8_t*>(&info.ipi_addr);
    d.destinationBytes.assign(b, b + 4);
  } else if (level == IPPROTO_IPV6 && type == IPV6_PKTINFO) {
    in6_pktinfo info;
    std::memcpy(&info, data, sizeof info);
    d.interfaceIndex = static_cast<unsigned>(info.ipi6_ifindex);
    const auto* b = reinterpret_cast<const uint8_t*>(&info.ipi6_addr);
    d.destinationBytes.assign(b, b + 16);
  } else if ((level == IPPROTO_IP && (type == IP_TTL || type == ipTtlType)) ||
             (level == IPPROTO_IPV6 && type == IPV6_HOPLIMIT)) {
    int hops = 0;
    std::memcpy(&hops, data, sizeof hops);
    d.hopLimit = hops;
  }
}

}  // namespace mdns
