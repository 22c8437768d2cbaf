// The UDP endpoints of multicast DNS: port 5353 on the wildcard address,
// shared with any other mDNS software through address and port reuse.
// udp_socket.cpp holds what every platform shares, over the system calls of
// system_socket.h (udp_socket_<platform>.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netif/interfaces.h"
#include "netif/ip_address.h"
#include "util/expected.h"

namespace mdns {

// An endpoint's family is an address's.
using Family = netif::Family;

// "udp4" or "udp6", for messages.
const char* familyName(Family family);

// Where a datagram was sent to, as its IP header says.
enum class Destination {
  unknown,         // the system does not tell
  mdnsGroup,       // 224.0.0.251 or ff02::fb
  unicast,         // an address of this host (or a broadcast)
  otherMulticast,  // another group, joined by other software on this host
};

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string sender;                  // address and port as text
  std::string source;                  // the sender's address alone; empty when unknown
  std::vector<uint8_t> sourceAddress;  // the same as 4 or 16 bytes; empty when unknown
  uint16_t sourcePort = 0;
  unsigned interfaceIndex = 0;  // the interface it arrived on; 0 when unknown
  Destination destination = Destination::unknown;
  std::optional<int> hopLimit;  // IP TTL or IPv6 hop limit; none when the system does not tell
  bool tooLong = false;         // longer than 65536 bytes; `bytes` is then empty
};

class MulticastSocket {
 public:
  virtual ~MulticastSocket() = default;

  virtual Family family() const = 0;

  // Joins the family's mDNS group (224.0.0.251 or ff02::fb) on one interface.
  virtual util::Status joinGroup(const netif::Interface& iface) = 0;

  // Sends one datagram to the family's mDNS group on port 5353 out of
  // `iface`, whatever the routing table would choose.
  virtual util::Status sendToGroup(std::span<const uint8_t> datagram,
                                   const netif::Interface& iface) = 0;

  // Waits for the next datagram. A failure means the endpoint cannot be
  // read any more.
  virtual util::Expected<Datagram> receive() = 0;
};

// An endpoint on port 5353 of the wildcard address, with address and port
// reuse, that has joined no group yet.
util::Expected<std::unique_ptr<MulticastSocket>> openMulticastSocket(Family family);

}  // namespace mdns
