// Test shorthand: a DNS name from its dotted text, which the test knows to
// be valid.
#pragma once

#include <string>

#include "mdns/dns_message.h"

namespace mdns {

inline DnsName name(const std::string& dotted) { return *DnsName::fromDotted(dotted); }

}  // namespace mdns
