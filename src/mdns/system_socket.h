// The system calls beneath the mDNS endpoints of udp_socket.cpp, one
// implementation per platform (udp_socket_<platform>.cpp). A failure is the
// system's own error; udp_socket.cpp says what was being done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mdns/udp_socket.h"
#include "netif/interfaces.h"
#include "util/expected.h"

namespace mdns {

enum class SocketOption {
  reuseAddress,   // SO_REUSEADDR
  reusePort,      // SO_REUSEPORT, where the system has it
  multicastHops,  // IP_MULTICAST_TTL or IPV6_MULTICAST_HOPS, by the family
  v6Only,         // IPV6_V6ONLY
  packetInfo,     // IP_PKTINFO or IPV6_RECVPKTINFO: each datagram's arrival interface
                  // and destination address
  hopLimit,       // IP_RECVTTL or IPV6_RECVHOPLIMIT: each datagram's TTL or hop limit
};

struct ReceivedDatagram {
  size_t length = 0;                 // the bytes written into the buffer
  bool truncated = false;            // the datagram was longer than the buffer
  std::string address;               // the sender's address as text; empty when unknown
  std::vector<uint8_t> sourceBytes;  // the sender's address, 4 or 16 bytes; empty when unknown
  uint16_t port = 0;                 // the sender's port
  unsigned interfaceIndex = 0;       // the interface it arrived on; 0 when unknown
  // The destination address of its IP header, 4 or 16 bytes; empty when the
  // system does not tell.
  std::vector<uint8_t> destinationBytes;
  std::optional<int> hopLimit;  // its IP TTL or IPv6 hop limit, when the system tells
};

// One UDP socket of the system, closed when destroyed.
class SystemSocket {
 public:
  virtual ~SystemSocket() = default;
  virtual util::Status setOption(SocketOption option, int value) = 0;
  // Binds the socket to `port` of the family's wildcard address.
  virtual util::Status bindWildcard(uint16_t port) = 0;
  // Joins the multicast group `group` (an address in text form) on `iface`.
  virtual util::Status joinGroup(const char* group, const netif::Interface& iface) = 0;
  // Sends to the multicast group `address` out of `iface`.
  virtual util::Status sendTo(std::span<const uint8_t> datagram, const char* address, uint16_t port,
                              const netif::Interface& iface) = 0;
  // Waits for the next datagram. Reports that say nothing about this
  // socket (an interrupted call; on Windows, an earlier send's ICMP error)
  // are passed over.
  virtual util::Expected<ReceivedDatagram> receiveFrom(std::span<uint8_t> buffer) = 0;
};

// Whatever the system needs before its first socket (Winsock's start-up).
util::Status prepareSockets();

// A new UDP socket of `family`, not inherited by child processes.
util::Expected<std::unique_ptr<SystemSocket>> openSystemSocket(Family family);

// Whether the system has SO_REUSEPORT; without it SO_REUSEADDR alone shares
// a port with other software.
bool hasReusePort();

}  // namespace mdns
