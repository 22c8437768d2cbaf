// The text follows inet_ntop of the GNU C library rule for rule, written
// out here because the two platforms' inet_ntop differ in their IPv6 forms
// and the program's output must not.
#include "netif/ip_address.h"

#include <algorithm>

namespace netif {
namespace {

std::string dottedText(const uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string ipv6Text(const std::array<uint8_t, 16>& a, Ipv4Tail tail) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // An IPv4-compatible (::a.b.c.d, the last but one group not zero) or
    // IPv4-mapped (::ffff:a.b.c.d) address ends in dotted decimal.
    if (tail == Ipv4Tail::dotted && i == 6 && bestStart == 0 &&
        (bestLength == 6 || (bestLength == 5 && groups[5] == 0xffff))) {
      out += dottedText(a.data() + 12);
      break;
    }
    std::string group;
    for (uint16_t v = groups[i]; v; v >>= 4) group.insert(group.begin(), hex[v & 0xF]);
    out += group.empty() ? "0" : group;
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& address) {
  IpAddress out;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& address, unsigned interfaceIndex) {
  IpAddress out;
  out.family = Family::IPv6;
  out.bytes = address;
  out.interfaceIndex = interfaceIndex;
  return out;
}

std::optional<IpAddress> IpAddress::fromBytes(std::span<const uint8_t> address) {
  if (address.size() != 4 && address.size() != 16) return std::nullopt;
  IpAddress out;
  if (address.size() == 16) out.family = Family::IPv6;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  return out;
}

std::span<const uint8_t> IpAddress::octets() const {
  return {bytes.data(), family == Family::IPv4 ? size_t{4} : size_t{16}};
}

std::string IpAddress::text(Ipv4Tail tail) const {
  return family == Family::IPv4 ? dottedText(bytes.data()) : ipv6Text(bytes, tail);
}

bool IpAddress::isLinkLocal() const {
  if (family == Family::IPv4) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace netif
