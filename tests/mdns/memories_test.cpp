// What the browser remembers: the instances it delivered (with the PTR
// records it names as known answers) and the addresses it heard. Both are
// bounded, and neither lets one host's flood push out another host's.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mdns/address_book.h"
#include "mdns/delivered_instances.h"
#include "mdns/dotted_name.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;

TEST(DeliveredInstancesTest, OnceUntilAGoodbyeAndBoundedByForgettingTheLeastRecent) {
  DeliveredInstances delivered(3);
  EXPECT_TRUE(delivered.deliver("a", "h"));
  EXPECT_FALSE(delivered.deliver("a", "h"));
  delivered.forget("a");
  EXPECT_TRUE(delivered.deliver("a", "h"));  // after a goodbye
  delivered.forget("never delivered");

  EXPECT_TRUE(delivered.deliver("b", "h"));
  EXPECT_TRUE(delivered.deliver("c", "h"));
  EXPECT_FALSE(delivered.deliver("a", "h"));  // heard of again: now the most recent
  EXPECT_TRUE(delivered.deliver("d", "h"));   // full: "b" is forgotten
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_FALSE(delivered.deliver("a", "h"));
  EXPECT_FALSE(delivered.deliver("c", "h"));
  EXPECT_FALSE(delivered.deliver("d", "h"));
  EXPECT_TRUE(delivered.deliver("b", "h"));  // delivered again, and "a" goes
}

// One host announces new instances without end while another announces a
// good server now and then: the good one stays delivered, so its repeats
// deliver nothing.
TEST(DeliveredInstancesTest, OneHostsFloodForgetsOnlyItsOwnInstances) {
  DeliveredInstances delivered(kMaxDeliveredInstances);
  ASSERT_TRUE(delivered.deliver("good", "192.168.1.7"));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kMaxDeliveredInstances; ++i)
      ASSERT_TRUE(delivered.deliver("flood-" + std::to_string(round) + "-" + std::to_string(i),
                                    "192.168.1.66"));
    EXPECT_FALSE(delivered.deliver("good", "192.168.1.7")) << "delivered again in round " << round;
  }
  EXPECT_EQ(delivered.size(), kMaxDeliveredInstances);
}

TEST(DeliveredInstancesTest, KnownAnswersAreTheRecentPtrsWithMoreThanHalfTheirTtlLeft) {
  const auto t0 = Clock::now();
  const DnsName service = name("_vantrels._tcp.local.");
  DeliveredInstances delivered(16);
  delivered.deliver("lasting", "h");
  delivered.rememberPtr("lasting", HeardPtr{name("Lasting._vantrels._tcp.local."), 120, t0});
  delivered.deliver("brief", "h");
  delivered.rememberPtr("brief", HeardPtr{name("Brief._vantrels._tcp.local."), 2, t0});
  delivered.deliver("no ptr heard", "h");
  delivered.rememberPtr("never delivered", HeardPtr{name("X._vantrels._tcp.local."), 120, t0});

  auto targets = [&](Clock::time_point at) {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& k : delivered.knownAnswers(service, at)) {
      EXPECT_TRUE(k.owner.equals(service));
      out.push_back({k.target.text(), k.ttl});
    }
    return out;
  };
  using Known = std::vector<std::pair<std::string, uint32_t>>;
  // Most recently heard first, with the time to live left.
  EXPECT_EQ(targets(t0),
            (Known{{"Brief._vantrels._tcp.local.", 2}, {"Lasting._vantrels._tcp.local.", 120}}));
  // A second on, "Brief" has half its two seconds left: no longer named.
  EXPECT_EQ(targets(t0 + 1s), (Known{{"Lasting._vantrels._tcp.local.", 119}}));
  EXPECT_EQ(targets(t0 + 60s), Known{});
}

netif::IpAddress v4(uint8_t last) { return netif::IpAddress::v4({10, 0, 0, last}); }

TEST(AddressBookTest, KeepsAddressesForTheirTimeToLiveUntilAGoodbye) {
  const auto t0 = Clock::now();
  AddressBook book;
  book.add("h.local.", "10.0.0.1", v4(1), 120, t0);
  book.add("h.local.", "10.0.0.1", v4(2), 2, t0);
  book.add("h.local.", "10.0.0.1", v4(1), 120, t0);  // the same one again
  EXPECT_EQ(book.get("h.local.", t0).size(), 2u);
  EXPECT_EQ(book.get("h.local.", t0 + 3s).size(), 1u);
  book.remove("h.local.", v4(1));
  ASSERT_EQ(book.get("h.local.", t0).size(), 1u);
  EXPECT_EQ(book.get("h.local.", t0)[0].bytes[3], 2);
  EXPECT_TRUE(book.get("h.local.", t0 + 3s).empty());
  for (uint8_t i = 10; i < 30; ++i) book.add("many.local.", "10.0.0.1", v4(i), 120, t0);
  EXPECT_EQ(book.get("many.local.", t0).size(), kMaxAddressesPerHost);
  EXPECT_TRUE(book.get("unknown.local.", t0).empty());
}

// A host whose address changed announces the new one with the cache-flush
// bit: the old one goes a second later, while the addresses of the same
// announcement, heard within that second, stay; the other family is not
// touched. Expired addresses free their place.
TEST(AddressBookTest, ACacheFlushReplacesOlderAddressesOfItsFamilyAndExpiredOnesMakeRoom) {
  const auto t0 = Clock::now();
  auto bytesOf = [](const std::vector<netif::IpAddress>& heard) {
    std::set<int> out;
    for (const auto& a : heard)
      out.insert(a.family == Family::IPv4 ? a.bytes[3] : 600 + a.bytes[15]);
    return out;
  };
  const auto v6 = netif::IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  AddressBook book;
  book.add("h.local.", "10.0.0.1", v4(1), 120, t0, true);
  book.add("h.local.", "10.0.0.1", v6, 120, t0, true);
  // A second address in the same announcement, half a second later.
  book.add("h.local.", "10.0.0.1", v4(2), 120, t0 + 500ms, true);
  EXPECT_EQ(bytesOf(book.get("h.local.", t0 + 600ms)), (std::set<int>{1, 2, 601}));
  // Minutes later the host moved to .3: the others of IPv4 go a second after.
  const auto t1 = t0 + 60s;
  book.add("h.local.", "10.0.0.3", v4(3), 120, t1, true);
  EXPECT_EQ(bytesOf(book.get("h.local.", t1 + 500ms)), (std::set<int>{1, 2, 3, 601}));
  EXPECT_EQ(bytesOf(book.get("h.local.", t1 + 1s)), (std::set<int>{3, 601}));
  // Without the bit, an address adds to the others.
  book.add("h.local.", "10.0.0.4", v4(4), 120, t1 + 5s);
  EXPECT_EQ(bytesOf(book.get("h.local.", t1 + 5s)), (std::set<int>{3, 4, 601}));

  // A full host whose addresses expired has room for new ones.
  for (uint8_t i = 10; i < 10 + kMaxAddressesPerHost; ++i)
    book.add("full.local.", "10.0.0.1", v4(i), 2, t0);
  book.add("full.local.", "10.0.0.1", v4(99), 120, t0 + 3s);
  EXPECT_EQ(bytesOf(book.get("full.local.", t0 + 3s)), (std::set<int>{99}));
}

TEST(AddressBookTest, OneHostsFloodOfNamesForgetsOnlyItsOwn) {
  const auto t0 = Clock::now();
  AddressBook book;
  book.add("printer.local.", "192.168.1.7", v4(7), 120, t0);
  for (size_t i = 0; i < 3 * kMaxHostsKnown; ++i)
    book.add("flood-" + std::to_string(i) + ".local.", "192.168.1.66", v4(66), 120, t0);
  EXPECT_EQ(book.get("printer.local.", t0).size(), 1u);
  EXPECT_EQ(book.get("flood-0.local.", t0).size(), 0u);
  EXPECT_EQ(book.get("flood-" + std::to_string(3 * kMaxHostsKnown - 1) + ".local.", t0).size(), 1u);
}

}  // namespace
}  // namespace mdns
