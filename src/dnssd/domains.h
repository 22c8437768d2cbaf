// Where a DNS-SD browse looks (RFC 6763, section 11): the workstation's
// search domains, and the domains that the site's DNS names as browse
// domains under them and under the reverse-mapped domain of each local IPv4
// subnet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/dns_message.h"
#include "netif/ip_address.h"
#include "util/expected.h"

namespace dnssd {

// An IPv4 subnet of the workstation: one of its addresses and that address's
// network mask.
struct Subnet {
  netif::IpAddress address;  // IPv4
  std::array<uint8_t, 4> mask{};
};

// The reverse-mapped domain of the subnet: its network address (the address
// ANDed with the mask), all four octets reversed under in-addr.arpa, as
// section 11 says, whatever the mask's length. 192.168.1.20/24 gives
// 0.1.168.192.in-addr.arpa; 10.1.6.7/22 gives 0.4.1.10.in-addr.arpa.
mdns::DnsName reverseMappedDomain(const Subnet& subnet);

// The domains whose domain-enumeration names a browse asks: the search
// domains in order, then the subnets' reverse-mapped domains, each once
// (letter case aside), at most `max`. A search domain that is not a valid
// name is left out, and so is a link-local subnet (169.254/16), whose
// reverse zone no site's DNS serves.
std::vector<mdns::DnsName> enumerationDomains(const std::vector<std::string>& searchDomains,
                                              const std::vector<Subnet>& subnets, size_t max);

// The valid names among `searchDomains`, each once, in order.
std::vector<mdns::DnsName> searchDomainNames(const std::vector<std::string>& searchDomains);

// The three domain-enumeration names under `domain`, in this order:
// b._dns-sd._udp (browse domains), db._dns-sd._udp (the default browse
// domain) and lb._dns-sd._udp (legacy browse domains).
std::vector<mdns::DnsName> enumerationNames(const mdns::DnsName& domain);

// `labels` put before `domain` ("_vantrels", "_tcp" before corp.example);
// fails when the name would break the label or name length limits.
util::Expected<mdns::DnsName> nameUnder(const mdns::DnsName& domain,
                                        const std::vector<std::string>& labels);

}  // namespace dnssd
