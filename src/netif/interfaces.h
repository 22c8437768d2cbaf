// The workstation's network interfaces, as the system reports them: the one
// place that asks (interfaces_linux.cpp, interfaces_windows.cpp). The mDNS
// browser takes the links it asks on from here, the search domains the
// adapters, and the printer-list request the addresses it names. Nothing
// here logs: the callers say what a failure means to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/expected.h"

namespace netif {

// One address of an interface.
struct Address {
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // as many bytes as `ip`; empty when the address came without one
};

struct Interface {
  unsigned index = 0;  // the system's interface index
  std::string name;
  bool up = false;
  bool multicast = false;  // the interface can carry multicast
  bool loopback = false;
  std::vector<Address> addresses;  // in the system's order
  // The DNS suffix the system keeps with the adapter (Windows); empty where
  // the system keeps none with the interface (Linux: see network's sources).
  std::string dnsSuffix;

  bool hasIPv4() const;
  bool hasIPv6() const;
};

// Every interface with its addresses, in the system's order.
util::Expected<std::vector<Interface>> listInterfaces();

}  // namespace netif
