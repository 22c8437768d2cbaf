// Reading a name server's answer as it came off the wire (Linux: c-ares hands
// over the raw message). The message is decoded by the DNS codec of mdns,
// which trusts nothing in it; this keeps the records a browse asked for.
#pragma once

#include <cstdint>
#include <span>

#include "dnssd/resolver.h"
#include "util/expected.h"

namespace dnssd {

// The records of `type` and class IN in the answer section of `wire`, in
// their order. No such name (NXDOMAIN) gives no records; another error code
// of the name server, or a message that does not decode, fails.
util::Expected<Records> recordsOfType(std::span<const uint8_t> wire, uint16_t type);

}  // namespace dnssd
