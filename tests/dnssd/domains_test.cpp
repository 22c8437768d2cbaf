/*
 * Pins down the names used to look for DNS-SD browsing domains. One test turns an interface
 * address and mask into the reverse zone of its network. The next merges search domains and such
 * zones into one capped list without duplicates, and the last puts the browse prefixes before a
 * domain. Names are compared as dotted text with the closing dot.
 */
#include "dnssd/domains.h"

#include <gtest/gtest.h>

namespace dnssd {
namespace {

std::vector<std::string> texts(const std::vector<mdns::DnsName>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.text());
  return out;
}

Subnet v4(const std::array<uint8_t, 4>& address, const std::array<uint8_t, 4>& mask) {
  return Subnet{netif::IpAddress::v4(address), mask};
}

struct ReverseCase {
  Subnet subnet;
  std::string want;
};

TEST(ReverseMappedDomain, NetworkAddressWithAllFourOctets) {
  const std::vector<ReverseCase> cases = {
      {v4({192, 168, 1, 20}, {255, 255, 255, 0}), "0.1.168.192.in-addr.arpa."},
      {v4({172, 16, 5, 9}, {255, 255, 0, 0}), "0.0.16.172.in-addr.arpa."},
      // Not on an octet boundary: the network address, still four octets.
      {v4({10, 1, 6, 7}, {255, 255, 252, 0}), "0.4.1.10.in-addr.arpa."},
      {v4({10, 1, 6, 77}, {255, 255, 255, 192}), "64.6.1.10.in-addr.arpa."},
      {v4({10, 1, 6, 7}, {255, 255, 255, 255}), "7.6.1.10.in-addr.arpa."},
  };
  for (const auto& c : cases) EXPECT_EQ(reverseMappedDomain(c.subnet).text(), c.want);
}

// Five search entries yield two domains: the second repeats the first but for case and closing
// dot, and the empty one and "a..b" are skipped.
TEST(EnumerationDomains, SearchDomainsThenSubnetsEachOnceWithinTheCap) {
  const std::vector<std::string> search = {"corp.example", "CORP.example.", "", "a..b",
                                           "lab.example"};
  const std::vector<Subnet> subnets = {
      v4({192, 168, 1, 20}, {255, 255, 255, 0}),
      v4({192, 168, 1, 21}, {255, 255, 255, 0}),  // the same subnet
      v4({169, 254, 3, 4}, {255, 255, 0, 0}),     // link-local: no site serves its zone
      v4({10, 0, 0, 5}, {255, 0, 0, 0}),
  };
  EXPECT_EQ(texts(enumerationDomains(search, subnets, 16)),
            (std::vector<std::string>{"corp.example.", "lab.example.", "0.1.168.192.in-addr.arpa.",
                                      "0.0.0.10.in-addr.arpa."}));
  EXPECT_EQ(
      texts(enumerationDomains(search, subnets, 3)),
      (std::vector<std::string>{"corp.example.", "lab.example.", "0.1.168.192.in-addr.arpa."}));
}

TEST(EnumerationNames, BrowseDefaultAndLegacyBrowseDomains) {
  EXPECT_EQ(
      texts(enumerationNames(*mdns::DnsName::fromDotted("corp.example"))),
      (std::vector<std::string>{"b._dns-sd._udp.corp.example.", "db._dns-sd._udp.corp.example.",
                                "lb._dns-sd._udp.corp.example."}));
  // A domain so long that the names would break the 255-byte limit gives none.
  mdns::DnsName longDomain;
  // Four labels of 61 bytes with their length bytes, plus the root byte, make 245, itself within
  // the limit; "b._dns-sd._udp" adds 15, giving 260.
  for (int i = 0; i < 4; ++i) longDomain.labels.push_back(std::string(60, 'a' + i));
  EXPECT_TRUE(enumerationNames(longDomain).empty());
}

}  // namespace
}  // namespace dnssd
