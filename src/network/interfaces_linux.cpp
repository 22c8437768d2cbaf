/*
 * Turns the flat list from getifaddrs into one record per interface, with its name, flags and IPv4
 * and IPv6 addresses. Each entry first finds or creates its interface by name, then has its
 * address and mask copied out as raw bytes. Nothing in the result points into the system's list,
 * which is freed after the walk.
 */
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "network/interfaces.h"

namespace network {
namespace {

std::vector<uint8_t> addressBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

util::Expected<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return util::fail(util::Error::New(fmt::format("getifaddrs: {}", std::strerror(errno))));
  }
  // getifaddrs gives one entry per address (and one link entry per
  // interface, first, in index order); group them by interface, keeping the
  // order in which each interface first appears.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterface* owner = nullptr;
    for (auto& known : interfaces) {
      if (known.name == entry->ifa_name) owner = &known;
    }
    if (owner == nullptr) {
      // This pointer holds only until the vector grows again, so each entry looks its owner up
      // afresh.
      owner = &interfaces.emplace_back();
      owner->name = entry->ifa_name;
      owner->up = (entry->ifa_flags & IFF_UP) != 0;
      owner->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    const sa_family_t family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    // The owner is already recorded by now, so an interface without any IP address is still
    // listed.
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress address;
    address.ip = addressBytes(entry->ifa_addr);
    address.mask = addressBytes(entry->ifa_netmask);
    owner->addresses.push_back(std::move(address));
  }
  ::freeifaddrs(head);
  return interfaces;
}

}  // namespace network
