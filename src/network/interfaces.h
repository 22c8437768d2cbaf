// The workstation's network interfaces, as the system reports them. The
// platform file (interfaces_linux.cpp, interfaces_windows.cpp) does the
// asking; the choice of which addresses count stays with the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/expected.h"

namespace network {

// One address of an interface.
struct InterfaceAddress {
  std::vector<uint8_t> ip;    // 4 or 16 bytes; empty when the system gave none
  std::vector<uint8_t> mask;  // empty when the address came without a mask
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the system's order
};

// Every interface with its addresses, in the system's order.
util::Expected<std::vector<NetworkInterface>> listNetworkInterfaces();

}  // namespace network
