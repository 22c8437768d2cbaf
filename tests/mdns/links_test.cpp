// The links the browser asks on: every up, multicast interface of each
// family, joined and sent on one by one, found again before each query.
#include "mdns/links.h"

#include <gtest/gtest.h>

#include "fake_network.h"

namespace mdns {
namespace {

using fake::link;

struct LinksFixture {
  fake::Network net;
  std::shared_ptr<Reporter> reporter;
  std::unique_ptr<Links> links;

  LinksFixture() {
    auto parts = net.parts();
    reporter = std::make_shared<Reporter>(net.clock, parts.writeReport);
    links = std::make_unique<Links>(std::vector<std::shared_ptr<MulticastSocket>>{net.v4, net.v6},
                                    parts.listInterfaces, reporter);
  }
  // The links a message went out on, as "udp4/2" and the like.
  std::vector<std::string> sendOne() {
    const size_t before = net.sent().size();
    links->sendEverywhere(std::vector<uint8_t>{1, 2, 3});
    std::vector<std::string> out;
    const auto all = net.sent();
    for (size_t i = before; i < all.size(); ++i)
      out.push_back(std::string(familyName(all[i].family)) + "/" + std::to_string(all[i].link));
    return out;
  }
};

TEST(LinksTest, EveryUpMulticastLinkOfEachFamilyIsJoinedAndSentOn) {
  LinksFixture f;
  netif::Interface down = link(4, "eth1");
  down.up = false;
  netif::Interface noMulticast = link(5, "tun0");
  noMulticast.multicast = false;
  netif::Interface lo = link(1, "lo");
  lo.loopback = true;
  f.net.setInterfaces({lo, link(2, "eth0"), link(3, "wlan0", false, true), down, noMulticast,
                       link(6, "vlan7", true, false)});
  ASSERT_TRUE(f.links->refresh().has_value());
  // An interface without an IPv4 address yet is joined, and sent on once
  // it has one; IPv6 is not sent over loopback, where nobody hears it.
  EXPECT_EQ(f.links->joined(), 8u);
  EXPECT_EQ(f.sendOne(),
            (std::vector<std::string>{"udp4/1", "udp4/2", "udp4/6", "udp6/2", "udp6/3"}));
}

TEST(LinksTest, LinksThatComeUpAreJoinedAndThoseThatGoAreDroppedQuietly) {
  LinksFixture f;
  f.net.setInterfaces({link(2, "eth0")});
  ASSERT_TRUE(f.links->refresh().has_value());
  EXPECT_EQ(f.sendOne(), (std::vector<std::string>{"udp4/2", "udp6/2"}));

  // Wi-Fi associates, with an IPv4 address a moment later; the cable goes.
  // Each listing tells which links can be sent on that could not before.
  f.net.setInterfaces({link(3, "wlan0", false, true)});
  auto fresh = f.links->refresh();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (std::vector<LinkId>{{Family::IPv6, 3}}));
  EXPECT_EQ(f.sendOne(), (std::vector<std::string>{"udp6/3"}));
  f.net.setInterfaces({link(3, "wlan0")});
  fresh = f.links->refresh();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (std::vector<LinkId>{{Family::IPv4, 3}}));
  EXPECT_EQ(f.sendOne(), (std::vector<std::string>{"udp4/3", "udp6/3"}));
  // Joined once per family, however often listed.
  const auto joins = f.net.joins();
  EXPECT_EQ(std::count(joins.begin(), joins.end(), std::make_pair(Family::IPv4, 3u)), 1);
  EXPECT_EQ(std::count(joins.begin(), joins.end(), std::make_pair(Family::IPv6, 3u)), 1);

  // A link that goes down keeps its membership and is not sent on; up
  // again, it is sent on without a second join.
  netif::Interface down = link(3, "wlan0");
  down.up = false;
  f.net.setInterfaces({down});
  ASSERT_TRUE(f.links->refresh().has_value());
  EXPECT_TRUE(f.sendOne().empty());
  f.net.setInterfaces({link(3, "wlan0")});
  fresh = f.links->refresh();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 2u);
  EXPECT_EQ(f.sendOne().size(), 2u);
  EXPECT_EQ(f.net.joins().size(), joins.size());
  EXPECT_TRUE(f.net.reports().empty());

  // A failed listing leaves the links as they were.
  f.net.failListing(true);
  EXPECT_FALSE(f.links->refresh().has_value());
  EXPECT_EQ(f.sendOne().size(), 2u);
}

TEST(LinksTest, AFailingLinkIsReportedOnceAndTheOthersGoOn) {
  LinksFixture f;
  f.net.setInterfaces({link(2, "eth0"), link(3, "wlan0")});
  ASSERT_TRUE(f.links->refresh().has_value());
  f.net.failOn(2);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(f.sendOne(), (std::vector<std::string>{"udp4/3", "udp6/3"}));
  // Once per link and family, not per message.
  EXPECT_EQ(f.net.reports(),
            (std::vector<std::string>{"mdns: send on eth0: Network is unreachable",
                                      "mdns: send on eth0: Network is unreachable"}));
  // A link whose sends failed (an IPv6 address still tentative as it came
  // up) is among those to ask at the next listing; the others are not.
  auto fresh = f.links->refresh();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (std::vector<LinkId>{{Family::IPv4, 2}, {Family::IPv6, 2}}));

  // Joining fails the same way: reported once, tried again at each listing.
  LinksFixture g;
  g.net.failOn(3);
  g.net.setInterfaces({link(3, "wlan0")});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.links->refresh().has_value());
  EXPECT_EQ(g.links->joined(), 0u);
  ASSERT_TRUE(g.links->lastJoinFailure().has_value());
  EXPECT_EQ(g.net.reports().size(), 2u);
}

TEST(LinksTest, AtMostSoManyLinksPerFamily) {
  LinksFixture f;
  std::vector<netif::Interface> many;
  for (unsigned i = 1; i <= 100; ++i) many.push_back(link(i, "veth" + std::to_string(i)));
  f.net.setInterfaces(many);
  ASSERT_TRUE(f.links->refresh().has_value());
  ASSERT_TRUE(f.links->refresh().has_value());
  EXPECT_EQ(f.links->joined(), 2 * kMaxLinksPerFamily);
  EXPECT_EQ(f.sendOne().size(), 2 * kMaxLinksPerFamily);
  // Said once per family.
  EXPECT_EQ(
      f.net.reports(),
      (std::vector<std::string>{"mdns: udp4: more than 32 links; veth33 and later ones left out",
                                "mdns: udp6: more than 32 links; veth33 and later ones left out"}));
}

}  // namespace
}  // namespace mdns
