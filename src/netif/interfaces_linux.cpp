// The interfaces on Linux: getifaddrs, one entry per address and one link
// entry per interface, grouped here by interface.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netif/address_bytes.h"
#include "netif/interfaces.h"

namespace netif {

util::Expected<std::vector<Interface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0)
    return util::fail(util::Error::New(std::string("getifaddrs: ") + std::strerror(errno)));
  // The link entries come first, in index order; each interface keeps the
  // place where it first appears.
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    Interface* owner = nullptr;
    for (auto& known : interfaces) {
      if (known.name == entry->ifa_name) owner = &known;
    }
    if (owner == nullptr) {
      const unsigned index = ::if_nametoindex(entry->ifa_name);
      if (index == 0) continue;  // gone since the list was made
      owner = &interfaces.emplace_back();
      owner->index = index;
      owner->name = entry->ifa_name;
      owner->up = (entry->ifa_flags & IFF_UP) != 0;
      owner->multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
      owner->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    const sa_family_t family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    if (family != AF_INET && family != AF_INET6) continue;
    Address address;
    address.ip = addressBytes(entry->ifa_addr);
    address.mask = addressBytes(entry->ifa_netmask);
    owner->addresses.push_back(std::move(address));
  }
  ::freeifaddrs(head);
  return interfaces;
}

}  // namespace netif
