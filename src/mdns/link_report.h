// What the browser did and heard on each link, for a diagnosis: whether the
// link is up and joined, how many queries went out on it, and what became
// of every datagram that arrived on it.
//
// The counters are kept by the links (links.h) under the lock the reader
// already takes for each datagram, in a table of at most kMaxLinksPerFamily
// links per family plus one for datagrams whose arrival link is not known,
// so that neither a flood nor a host with hundreds of interfaces can make
// them cost more than a few increments per datagram.
#pragma once

#include <cstdint>
#include <string>

#include "mdns/origin.h"
#include "mdns/udp_socket.h"

namespace mdns {

// What became of one datagram heard, beyond the reasons of origin.h.
enum class Outcome { believed, query, undecodable };

// The counts of one link.
struct LinkCounters {
  uint64_t queriesSent = 0;        // messages sent out on the link
  uint64_t datagramsReceived = 0;  // every datagram that arrived, whatever became of it
  uint64_t responsesBelieved = 0;  // came from the link and decoded: their records were read
  DistrustCounts notBelieved;      // responses passed over by origin.h, by reason
  uint64_t queries = 0;            // a query: its records are what its sender holds
  uint64_t undecodable = 0;        // does not decode, or longer than 65536 bytes
  uint64_t overShare = 0;          // instances dropped as over their host's share of the outbox
};

// One link of one family as the browser sees it.
struct LinkReport {
  Family family = Family::IPv4;
  unsigned index = 0;   // 0: datagrams whose arrival link is not known (or has no place left)
  std::string name;     // empty for the unknown link
  bool listed = false;  // in the system's last listing; a link gone keeps its counts
  bool up = false;
  bool multicast = false;
  bool joined = false;    // the family's mDNS group is joined on it
  std::string joinError;  // why joining failed the last time it was tried
  LinkCounters counters;
};

}  // namespace mdns
