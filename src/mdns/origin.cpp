#include "mdns/origin.h"

#include <algorithm>

#include "netif/ip_address.h"

namespace mdns {
namespace {

// Every mDNS response comes from this port (RFC 6762, section 6).
constexpr uint16_t kResponsePort = 5353;
constexpr int kLinkHopLimit = 255;

// An IPv6 link-local source is on the link it arrived on: routers never
// forward it. (An IPv4 link-local one must still be in a subnet of the link.)
bool isLinkLocalV6(const std::vector<uint8_t>& source) {
  const auto address = netif::IpAddress::fromBytes(source);
  return address && address->family == netif::Family::IPv6 && address->isLinkLocal();
}

// Whether `source` lies in the subnet of `address`; an address that came
// without a mask covers itself alone.
bool inSubnet(const netif::Address& address, const std::vector<uint8_t>& source) {
  if (address.ip.size() != source.size()) return false;
  if (address.mask.size() != address.ip.size()) return address.ip == source;
  for (size_t i = 0; i < source.size(); ++i) {
    if (((address.ip[i] ^ source[i]) & address.mask[i]) != 0) return false;
  }
  return true;
}

bool onLinkOf(const netif::Interface& iface, const std::vector<uint8_t>& source) {
  return std::any_of(iface.addresses.begin(), iface.addresses.end(),
                     [&](const netif::Address& a) { return inSubnet(a, source); });
}

}  // namespace

void DistrustCounts::count(Distrust why) {
  switch (why) {
    case Distrust::none:
      break;
    case Distrust::sourcePort:
      ++sourcePort;
      break;
    case Distrust::destination:
      ++destination;
      break;
    case Distrust::hopLimit:
      ++hopLimit;
      break;
    case Distrust::offLink:
      ++offLink;
      break;
  }
}

Distrust judgeResponse(const Datagram& response, std::span<const netif::Interface> interfaces) {
  if (response.sourcePort != kResponsePort) return Distrust::sourcePort;
  if (response.destination == Destination::otherMulticast) return Distrust::destination;
  if (response.hopLimit && *response.hopLimit != kLinkHopLimit) return Distrust::hopLimit;
  if (response.destination == Destination::mdnsGroup) return Distrust::none;
  const std::vector<uint8_t>& source = response.sourceAddress;
  if (isLinkLocalV6(source)) return Distrust::none;
  for (const auto& iface : interfaces) {
    if (response.interfaceIndex != 0 && iface.index != response.interfaceIndex) continue;
    if (onLinkOf(iface, source)) return Distrust::none;
  }
  return Distrust::offLink;
}

std::string describe(const DistrustCounts& counts) {
  std::string out;
  auto add = [&](uint64_t n, const char* what) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(counts.offLink, "from off the link");
  add(counts.hopLimit, "with a hop limit below 255");
  add(counts.sourcePort, "not from port 5353");
  add(counts.destination, "sent to another multicast group");
  return out.empty() ? "none" : out;
}

}  // namespace mdns
