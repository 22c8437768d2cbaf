// The interface list on the real system, in a network namespace of the
// test's own, and the choice of the addresses a printer-list request names.
#include "netif/interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netif/local_addresses.h"
#include "support/netns.h"

namespace netif {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::NetnsScope;

Interface link(const std::string& name, bool up, bool loopback, std::vector<Address> addresses) {
  Interface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addresses);
  return i;
}

TEST(SelectExternalIPNets, KeepsIPv4OfUpNonLoopbackInterfaces) {
  const Bytes mask24{255, 255, 255, 0};
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 1, mapped[14] = 1, mapped[15] = 1;
  Bytes v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  const Bytes mask128(16, 0xff);
  const std::vector<Interface> interfaces = {
      link("lo", true, true, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}),
      link("down0", false, false, {{{172, 16, 0, 1}, mask24}}),
      link("eth0", true, false,
           {{{192, 168, 1, 10}, mask24},
            {v6, mask128},
            {{127, 0, 0, 2}, {255, 0, 0, 0}},      // a loopback address on a real link
            {{169, 254, 3, 4}, {255, 255, 0, 0}},  // link-local is kept
            {{192, 168, 1, 11}, {}},               // no mask
            {{}, mask24},                          // no address
            {mapped, mask128}}),
      link("eth1", true, false, {{{10, 0, 0, 7}, {255, 0, 0, 0}}}),
  };
  std::vector<std::string> got;
  for (const auto& net : selectExternalIPNets(interfaces)) got.push_back(net.ipText());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.10", "169.254.3.4", "10.1.1.1", "10.0.0.7"}));
  EXPECT_TRUE(selectExternalIPNets({}).empty());
}

// What the system says of each link: its index, its flags, its addresses
// of both families, a link that is down as down.
TEST(ListInterfaces, TheNamespacesLinksWithTheirIndexFlagsAndAddresses) {
  NetnsScope netns;
  if (!netns.ok()) GTEST_SKIP() << netns.skipReason();
  std::string error;
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "192.168.7.2/24", "dev", "pdv0"}, &error)) << error;
  ASSERT_TRUE(
      NetnsScope::ip({"link", "add", "pdx0", "type", "veth", "peer", "name", "pdx1"}, &error))
      << error;
  ASSERT_TRUE(NetnsScope::ip({"link", "set", "pdx0", "multicast", "off"}, &error)) << error;

  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().text();
  auto find = [&](const std::string& name) -> const Interface* {
    for (const auto& i : *interfaces)
      if (i.name == name) return &i;
    return nullptr;
  };
  const Interface* lo = find("lo");
  const Interface* pdv0 = find("pdv0");
  const Interface* pdx0 = find("pdx0");
  ASSERT_TRUE(lo && pdv0 && pdx0);
  EXPECT_TRUE(lo->up && lo->loopback && lo->multicast);
  EXPECT_TRUE(lo->hasIPv4());
  EXPECT_EQ(pdv0->index, if_nametoindex("pdv0"));
  EXPECT_TRUE(pdv0->up && pdv0->multicast && !pdv0->loopback);
  EXPECT_TRUE(pdv0->hasIPv4());
  EXPECT_TRUE(pdv0->hasIPv6());  // its link-local address
  const auto v4 = std::find_if(pdv0->addresses.begin(), pdv0->addresses.end(),
                               [](const Address& a) { return a.ip.size() == 4; });
  EXPECT_EQ(v4->ip, (Bytes{192, 168, 7, 2}));
  EXPECT_EQ(v4->mask, (Bytes{255, 255, 255, 0}));
  EXPECT_FALSE(pdx0->up);
  EXPECT_FALSE(pdx0->multicast);
  // Interface order is index order.
  EXPECT_TRUE(
      std::is_sorted(interfaces->begin(), interfaces->end(),
                     [](const Interface& a, const Interface& b) { return a.index < b.index; }));
}

}  // namespace
}  // namespace netif
