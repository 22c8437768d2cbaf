// Which of the workstation's addresses it names as its own to a print
// server (the printer-list request's "Local-Ip-Addresses" headers), and
// whose subnets it counts as local.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "netif/interfaces.h"
#include "util/expected.h"

namespace netif {

// An IPv4 address of the workstation with its network mask.
struct ipNet {
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
  // The address in dotted decimal form.
  std::string ipText() const;
};

// The IPv4 addresses of the up, non-loopback interfaces, in interface order.
util::Expected<std::vector<ipNet>> getExternalInterfaceIPNet();

// The addresses of `interfaces` that getExternalInterfaceIPNet keeps: on up,
// non-loopback interfaces, with a mask, IPv4, not loopback (link-local kept).
std::vector<ipNet> selectExternalIPNets(const std::vector<Interface>& interfaces);

}  // namespace netif
