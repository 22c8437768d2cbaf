// The order in which a client uses a service's SRV records (RFC 2782).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mdns/dns_message.h"

namespace dnssd {

// A number from 0 to `bound`, both included, chosen at random.
using RandomUpTo = std::function<uint32_t(uint32_t bound)>;

// A RandomUpTo over a generator seeded from the system.
RandomUpTo systemRandom();

// `records` in the order RFC 2782 gives: lowest priority first; within one
// priority, each next record chosen at random with a chance in proportion to
// its weight (those of weight 0 first in the running sum, so they are
// chosen seldom but can be). A record whose target is "." says the service
// is decidedly not offered there: it is left out, so a service with only
// that record gives nothing. At most `count` records come back, the first in
// that order, and no more are chosen than that.
std::vector<mdns::SrvData> orderForUse(std::vector<mdns::SrvData> records, const RandomUpTo& random,
                                       size_t count = SIZE_MAX);

}  // namespace dnssd
