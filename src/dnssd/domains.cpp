/*
 * Builds the DNS names a browse asks about, from search domains and local subnets. Names are kept
 * as label lists, and both configured domains and composed names pass the same length check. Lists
 * are deduplicated as they grow, so the first occurrence decides the order.
 */
#include "dnssd/domains.h"

#include <algorithm>

namespace dnssd {
namespace {

constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 255;

bool withinLimits(const mdns::DnsName& name) {
  // Starts at 1 for the root's closing zero byte; each label adds a length byte. corp.example
  // takes 1 + 5 + 8 = 14.
  size_t wireLength = 1;
  for (const auto& label : name.labels) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    wireLength += 1 + label.size();
  }
  return wireLength <= kMaxNameLength;
}

void addOnce(std::vector<mdns::DnsName>& names, mdns::DnsName name) {
  const bool known = std::any_of(names.begin(), names.end(),
                                 [&](const mdns::DnsName& n) { return n.equals(name); });
  if (!known) names.push_back(std::move(name));
}

}  // namespace

mdns::DnsName reverseMappedDomain(const Subnet& subnet) {
  mdns::DnsName name;
  for (int i = 3; i >= 0; --i) {
    name.labels.push_back(std::to_string(subnet.address.bytes[i] & subnet.mask[i]));
  }
  name.labels.push_back("in-addr");
  name.labels.push_back("arpa");
  return name;
}

std::vector<mdns::DnsName> searchDomainNames(const std::vector<std::string>& searchDomains) {
  std::vector<mdns::DnsName> names;
  for (const auto& domain : searchDomains) {
    auto name = mdns::DnsName::fromDotted(domain);
    if (name && !name->labels.empty() && withinLimits(*name)) addOnce(names, std::move(*name));
  }
  return names;
}

std::vector<mdns::DnsName> enumerationDomains(const std::vector<std::string>& searchDomains,
                                              const std::vector<Subnet>& subnets, size_t max) {
  std::vector<mdns::DnsName> names = searchDomainNames(searchDomains);
  for (const auto& subnet : subnets) {
    if (!subnet.address.isLinkLocal()) addOnce(names, reverseMappedDomain(subnet));
  }
  // Cuts from the end, so subnets are dropped before search domains.
  if (names.size() > max) names.resize(max);
  return names;
}

std::vector<mdns::DnsName> enumerationNames(const mdns::DnsName& domain) {
  std::vector<mdns::DnsName> names;
  for (const char* kind : {"b", "db", "lb"}) {
    // A name that would be too long is skipped, so fewer than three may come back: a domain of 240
    // wire bytes leaves room for the 15 of "b" but not the 16 of "db" or "lb".
    if (auto name = nameUnder(domain, {kind, "_dns-sd", "_udp"})) names.push_back(std::move(*name));
  }
  return names;
}

util::Expected<mdns::DnsName> nameUnder(const mdns::DnsName& domain,
                                        const std::vector<std::string>& labels) {
  mdns::DnsName name;
  name.labels = labels;
  name.labels.insert(name.labels.end(), domain.labels.begin(), domain.labels.end());
  // Checks the joined name, since parts that fit separately can exceed 255 bytes together.
  if (!withinLimits(name)) {
    return util::fail(util::Error::New("name longer than the DNS allows under " + domain.text()));
  }
  return name;
}

}  // namespace dnssd
