#include "netif/local_addresses.h"

#include <algorithm>

#include "netif/ip_address.h"

namespace netif {
namespace {

// The IPv4 form of an address: a 4-byte address, or an IPv4-mapped IPv6 one.
bool toIPv4(const std::vector<uint8_t>& bytes, std::array<uint8_t, 4>& out) {
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  size_t offset;
  if (bytes.size() == 4) {
    offset = 0;
  } else if (bytes.size() == 16 && std::equal(mappedPrefix, mappedPrefix + 12, bytes.begin())) {
    offset = 12;
  } else {
    return false;
  }
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(), out.begin());
  return true;
}

}  // namespace

std::string ipNet::ipText() const { return IpAddress::v4(ip).text(); }

std::vector<ipNet> selectExternalIPNets(const std::vector<Interface>& interfaces) {
  std::vector<ipNet> nets;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& address : iface.addresses) {
      if (address.ip.empty() || address.mask.empty()) continue;
      ipNet net;
      if (!toIPv4(address.ip, net.ip)) continue;  // IPv6 (loopback ::1 included)
      if (net.ip[0] == 127) continue;
      // The mask of an IPv4 address is 4 bytes, or the tail of a 16-byte one.
      std::copy(address.mask.end() -
                    static_cast<std::ptrdiff_t>(std::min<size_t>(4, address.mask.size())),
                address.mask.end(), net.mask.begin());
      nets.push_back(net);
    }
  }
  return nets;
}

util::Expected<std::vector<ipNet>> getExternalInterfaceIPNet() {
  auto interfaces = listInterfaces();
  if (!interfaces) return util::fail(interfaces.error());
  return selectExternalIPNets(*interfaces);
}

}  // namespace netif
