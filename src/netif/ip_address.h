// An IP address of either family, the one form in which the layers above
// pass addresses around: those heard by multicast DNS, those a lookup
// found, a subnet's, the host's own as a proxy script sees them. Its text
// and its link-local test are written here once, so that every module
// prints an address and tells a link-local one alike, on both platforms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace netif {

enum class Family { IPv4, IPv6 };

// How an IPv6 text writes an IPv4-compatible or IPv4-mapped address's last
// four bytes: in dotted decimal, as inet_ntop does, or as two hex groups,
// as an mDNS entry's "AddrV6" has always been written.
enum class Ipv4Tail { dotted, hexGroups };

struct IpAddress {
  Family family = Family::IPv4;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four, the rest zero
  unsigned interfaceIndex = 0;      // link-local IPv6: the interface that reaches it; else 0

  // The IPv4 address of these four bytes.
  static IpAddress v4(const std::array<uint8_t, 4>& address);
  // The IPv6 address of these sixteen bytes, reached through `interfaceIndex`.
  static IpAddress v6(const std::array<uint8_t, 16>& address, unsigned interfaceIndex = 0);
  // The address of 4 (IPv4) or 16 (IPv6) bytes; none for any other length.
  static std::optional<IpAddress> fromBytes(std::span<const uint8_t> address);

  // The address's own bytes: 4 or 16.
  std::span<const uint8_t> octets() const;
  // The text inet_ntop gives, without the interface: dotted decimal; for
  // IPv6 lower-case hex groups, the first longest run of two or more zero
  // groups as "::", and an IPv4-compatible or IPv4-mapped address with its
  // last four bytes in dotted decimal ("::192.0.2.1", "::ffff:192.0.2.1"),
  // or with `tail` hexGroups as hex groups ("::ffff:c000:201").
  std::string text(Ipv4Tail tail = Ipv4Tail::dotted) const;
  // 169.254.0.0/16 for IPv4, fe80::/10 for IPv6: an address that is valid on
  // its own link alone.
  bool isLinkLocal() const;

  bool operator==(const IpAddress&) const = default;
};

}  // namespace netif
