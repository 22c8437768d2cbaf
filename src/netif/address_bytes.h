// The bytes of a socket address's IP address, written over the BSD socket
// names that POSIX and Winsock share. It includes no system header itself:
// the platform file includes its own socket headers before it.
#pragma once

#include <cstdint>
#include <vector>

namespace netif {

// 4 bytes for IPv4, 16 for IPv6, none for another family or no address.
inline std::vector<uint8_t> addressBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace netif
