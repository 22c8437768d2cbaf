/*
 * Tells an address's family by its byte count alone, so an interface without addresses has neither
 * IPv4 nor IPv6.
 */
#include "netif/interfaces.h"

#include <algorithm>

namespace netif {

bool Interface::hasIPv4() const {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const Address& a) { return a.ip.size() == 4; });
}

bool Interface::hasIPv6() const {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const Address& a) { return a.ip.size() == 16; });
}

}  // namespace netif
