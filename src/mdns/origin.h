// Whether a response heard on port 5353 came from the link it arrived on
// (RFC 6762, section 11).
//
// Anyone who can route a packet to the workstation (a host two routers
// away, a VPN peer, anyone on the Internet where a global IPv6 address has
// no firewall) can send it a unicast datagram to port 5353. Believed, its
// records would add a server of the sender's choosing to the printer list,
// and the caller later sends the user's password to the servers that list
// names. So a response counts only when the link vouches for it:
//
// - it comes from port 5353, as every mDNS response does (section 6);
// - it was sent to the mDNS group or to an address of this host, not to a
//   group other software on the host joined;
// - its IP TTL or IPv6 hop limit, when the system tells it, is 255, as
//   responders send it: a router on the way would have lowered it;
// - sent to the mDNS group, it is on the link by its destination: routers
//   never forward the link-local groups (the section's first test, which
//   keeps working a device whose address is on another subnet of the same
//   link, misconfigured or not);
// - otherwise (unicast, or a destination the system does not tell) its
//   source is on the link it arrived on: in a subnet of one of that
//   interface's addresses, or an IPv6 link-local address. When the system
//   does not tell the arrival interface, a subnet of any link will do.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mdns/udp_socket.h"
#include "netif/interfaces.h"

namespace mdns {

// Why a response is not believed; `none` when it is.
enum class Distrust { none, sourcePort, destination, hopLimit, offLink };

// How many responses were not believed, by reason.
struct DistrustCounts {
  uint64_t sourcePort = 0;
  uint64_t destination = 0;
  uint64_t hopLimit = 0;
  uint64_t offLink = 0;

  void count(Distrust why);
  uint64_t total() const { return sourcePort + destination + hopLimit + offLink; }
};

// The verdict on `response` given the workstation's `interfaces` as last
// listed.
Distrust judgeResponse(const Datagram& response, std::span<const netif::Interface> interfaces);

// The reasons with their counts, for a report: "2 from off the link, 1 with
// a hop limit below 255" ("none" when all are zero).
std::string describe(const DistrustCounts& counts);

}  // namespace mdns
