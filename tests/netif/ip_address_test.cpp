// The one address type: its text against inet_ntop's, and which addresses
// count as link-local.
#include "netif/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netif {
namespace {

using Bytes = std::vector<uint8_t>;

IpAddress address(const Bytes& bytes) {
  auto a = IpAddress::fromBytes(bytes);
  EXPECT_TRUE(a.has_value());
  return a.value_or(IpAddress{});
}

TEST(IpAddressText, AsInetNtopWritesIt) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {{192, 168, 1, 20}, "192.168.1.20"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {Bytes(16, 0), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      // A single zero group stays; of two equal runs the first is shortened.
      {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "2001:db8:1::1:0:0"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x27, 0xff, 0xfe, 0x4e, 0x66, 0xa1},
       "fe80::a00:27ff:fe4e:66a1"},
      {{0xab, 0xcd, 0x0e, 0xf0, 0, 0x0f, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       "abcd:ef0:f:f000:102:304:506:708"},
      // IPv4-mapped and IPv4-compatible addresses end in dotted decimal;
      // ::1 and ::2, and other runs before a last IPv4 form, do not.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, "::192.0.2.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "::2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, "::ffff:0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4}, "::ffff:0:102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "::1:0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address(c.bytes).text(), c.text);
  }
  // The mDNS entry's form keeps the last four bytes of either in hex groups.
  EXPECT_EQ(address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1})
                .text(netif::Ipv4Tail::hexGroups),
            "::ffff:c000:201");
  EXPECT_EQ(
      address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}).text(netif::Ipv4Tail::hexGroups),
      "::c000:201");
  // The interface of a link-local address is not part of its text.
  EXPECT_EQ(IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3).text(),
            "fe80::1");
}

// Every pattern of zero and non-zero groups, with the values that decide
// the IPv4 forms, written as this system's inet_ntop writes them.
TEST(IpAddressText, EveryZeroRunAsTheSystemWritesIt) {
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    for (const uint16_t value : {0x1, 0xffff, 0xa0b}) {
      std::array<uint8_t, 16> bytes{};
      for (int g = 0; g < 8; ++g) {
        if (zeros & (1u << g)) continue;
        bytes[2 * g] = static_cast<uint8_t>(value >> 8);
        bytes[2 * g + 1] = static_cast<uint8_t>(value);
      }
      char expected[INET6_ADDRSTRLEN] = {};
      ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
      EXPECT_EQ(IpAddress::v6(bytes).text(), expected);
    }
  }
}

TEST(IpAddress, LinkLocalOfEitherFamily) {
  struct Case {
    Bytes bytes;
    bool linkLocal;
  };
  const Case cases[] = {
      {{169, 254, 0, 0}, true},
      {{169, 254, 255, 255}, true},
      {{169, 253, 1, 1}, false},
      {{169, 255, 1, 1}, false},
      {{170, 254, 1, 1}, false},
      {{192, 168, 1, 1}, false},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0xfe, 0xbf, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},  // fe80::/10's last
      {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},       // site-local, not link
      {{0xfe, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, false},  // a link's group
      // The IPv4 link-local range inside an IPv6 address is not link-local.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 1, 1}, false},
      {{169, 254, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(address(c.bytes).text());
    EXPECT_EQ(address(c.bytes).isLinkLocal(), c.linkLocal);
  }
}

TEST(IpAddress, FromBytesAndEquality) {
  EXPECT_FALSE(IpAddress::fromBytes(Bytes{}).has_value());
  EXPECT_FALSE(IpAddress::fromBytes(Bytes{1, 2, 3}).has_value());
  EXPECT_FALSE(IpAddress::fromBytes(Bytes(5, 0)).has_value());
  const IpAddress v4 = address({10, 1, 2, 3});
  EXPECT_EQ(v4, IpAddress::v4({10, 1, 2, 3}));
  EXPECT_EQ(v4.octets().size(), 4u);
  // The same bytes in the other family, or another interface, is another address.
  Bytes v6Bytes(16, 0);
  v6Bytes[0] = 10, v6Bytes[1] = 1, v6Bytes[2] = 2, v6Bytes[3] = 3;
  const IpAddress v6 = address(v6Bytes);
  EXPECT_EQ(v6.family, Family::IPv6);
  EXPECT_EQ(v6.octets().size(), 16u);
  EXPECT_NE(v4, v6);
  EXPECT_NE(IpAddress::v6(v6.bytes, 2), IpAddress::v6(v6.bytes, 3));
  EXPECT_EQ(IpAddress::v6(v6.bytes, 2), IpAddress::v6(v6.bytes, 2));
}

}  // namespace
}  // namespace netif
