// The browser as a whole, over a stand-in network and clock: what it sends
// on which link, what it delivers, what it asks about and what it believes.
// The few cases that need real sockets are in browser_netns_test.cpp.
#include "mdns/browser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "fake_network.h"
#include "support/mdns_responder.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;
using fake::link;
using fake::Sent;
using testsupport::Announcement;
using testsupport::announcementOf;
using testsupport::buildAnnouncement;
using testsupport::DnsMessageBuilder;
using testsupport::kVantrelsService;

// Whether `sent` asks `name` (any letter case) for `type`.
bool asks(const Sent& sent, const std::string& name, uint16_t type) {
  auto message = decodeMessage(sent.bytes);
  if (!message || (message->flags & kFlagResponse)) return false;
  for (const auto& q : message->questions)
    if (keyOf(q.name) == keyOf(*DnsName::fromDotted(name)) && q.type == type) return true;
  return false;
}

bool isServiceQuery(const Sent& sent) { return asks(sent, kVantrelsService, kTypePTR); }

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (browser_) browser_->stop();
    net_.close();
  }

  void start(std::shared_ptr<EntryQueue> entries = std::make_shared<EntryQueue>(10)) {
    entries_ = std::move(entries);
    auto browser = Browser::create(net_.parts());
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
    ASSERT_TRUE(browser_->browse("_vantrels._tcp", "", entries_).has_value());
    // The first query, on both links and both families.
    ASSERT_TRUE(net_.waitForSent(isServiceQuery, 4));
  }

  std::optional<ServiceEntry> next() { return testsupport::takeWithin(*entries_, 2s); }

  // Announces an instance nothing else uses and expects it to be the next
  // entry, which shows that whatever was heard before it delivered nothing.
  // The sentinel comes on `family`'s endpoint, read by the same task as
  // what it follows.
  void expectNothingMoreThenSentinel(const std::string& sentinel = "Sentinel",
                                     Family family = Family::IPv4) {
    net_.hear(buildAnnouncement(announcementOf(sentinel, "s.local.")),
              family == Family::IPv4 ? "192.168.2.7" : "fe80::7", 2, family);
    const auto e = next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, sentinel);
  }

  fake::Network net_;
  std::unique_ptr<Browser> browser_;
  std::shared_ptr<EntryQueue> entries_;
};

TEST_F(BrowserTest, AsksOnEveryLinkOfBothFamiliesAndOnANewLinkAtTheNextQueryWithoutNotices) {
  std::set<std::pair<Family, unsigned>> asked;
  for (const auto& s : net_.sent()) {
    if (!isServiceQuery(s)) continue;
    asked.insert({s.family, s.link});
    // Identifier 0; no flags; one question, class IN, unicast-response bit clear.
    EXPECT_EQ(s.bytes, DnsMessageBuilder(0, 0).question(kVantrelsService, 12, 1).build());
  }
  EXPECT_EQ(asked,
            (std::set<std::pair<Family, unsigned>>{
                {Family::IPv4, 2}, {Family::IPv4, 3}, {Family::IPv6, 2}, {Family::IPv6, 3}}));

  // A cable is plugged in and the system says nothing: the next query, a
  // second on, goes out there too.
  net_.setInterfaces({link(2, "eth0"), link(3, "wlan0"), link(4, "eth1")});
  auto onEth1 = [](const Sent& s) { return s.link == 4 && isServiceQuery(s); };
  net_.clock->advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(net_.waitForSent(onEth1, 1, 0ms)) << "asked before the next query was due";
  net_.clock->advance(1ms);
  EXPECT_TRUE(net_.waitForSent(onEth1, 2)) << "the new link was not asked at the next query";
  EXPECT_TRUE(net_.waitForSent(isServiceQuery, 4 + 6));
}

// A link that comes up is joined and asked at once, told by the system's
// notice, not at the next query of the schedule.
TEST_F(BrowserTest, ALinkThatComesUpIsAskedAtItsNotice) {
  auto onEth1 = [](const Sent& s) { return s.link == 4 && isServiceQuery(s); };
  net_.changeInterfaces({link(2, "eth0"), link(3, "wlan0"), link(4, "eth1")});
  // Both families, on the new link alone, with the clock standing still.
  EXPECT_TRUE(net_.waitForSent(onEth1, 2)) << "the new link was not asked at its notice";
  const auto sent = net_.sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isServiceQuery), 4 + 2)
      << "the links asked before were asked again out of turn";

  // A burst of notices for links that change nothing sends nothing more.
  for (int i = 0; i < 5; ++i)
    net_.changeInterfaces({link(2, "eth0"), link(3, "wlan0"), link(4, "eth1")});
  net_.clock->advance(60ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(net_.sent().size(), sent.size());
  // Its schedule is the browse's: the next query, a second in, goes out on
  // every link.
  net_.clock->advance(940ms);
  EXPECT_TRUE(net_.waitForSent(onEth1, 4));
}

TEST(BrowserLinksTest, StartsWithNoLinkAndAsksTheFirstThatComesUp) {
  fake::Network net;
  net.setInterfaces({});
  auto browser = Browser::create(net.parts());
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto entries = std::make_shared<EntryQueue>(10);
  ASSERT_TRUE((*browser)->browse("_vantrels._tcp", "", entries).has_value());
  net.clock->advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(net.sent().empty());

  net.changeInterfaces({link(5, "wlan0")});
  EXPECT_TRUE(net.waitForSent([](const Sent& s) { return s.link == 5 && isServiceQuery(s); }, 2));
  net.hear(buildAnnouncement(announcementOf("Office")), "192.168.5.7", 5);
  const auto e = testsupport::takeWithin(*entries, 2s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office");
  (*browser)->stop();
}

// Only a response that came from the link it arrived on teaches anything,
// and only through its answer and additional records. Each row announces an
// instance of its own; a row that is not believed delivers nothing, which
// the sentinel after it shows, and is counted by its reason.
TEST_F(BrowserTest, BelievesOnlyResponsesFromTheLinkTheyArrivedOn) {
  using Section = DnsMessageBuilder::Section;
  enum class Kind { announcement, query, probe, inAuthority };
  struct Row {
    const char* what;
    std::function<void(Datagram&)> arrange;  // on a datagram from 192.168.2.7 on eth0
    Kind kind;
    Distrust verdict;  // none: delivered
  };
  auto fromV6 = [](const std::string& source) {
    return [source](Datagram& d) {
      d = fake::Network::datagramFrom(source, 2, Family::IPv6);
      d.destination = Destination::unicast;
    };
  };
  const std::vector<Row> rows = {
      {"multicast from the link", [](Datagram&) {}, Kind::announcement, Distrust::none},
      {"multicast from another subnet of the link (RFC 6762, section 11)",
       [](Datagram& d) { d = fake::Network::datagramFrom("10.9.9.9"); }, Kind::announcement,
       Distrust::none},
      {"unicast from the link", [](Datagram& d) { d.destination = Destination::unicast; },
       Kind::announcement, Distrust::none},
      {"unicast from off the link",
       [](Datagram& d) {
         d = fake::Network::datagramFrom("203.0.113.9");
         d.destination = Destination::unicast;
       },
       Kind::announcement, Distrust::offLink},
      {"unicast from the other link's subnet, arrived on this one",
       [](Datagram& d) {
         d = fake::Network::datagramFrom("192.168.3.9");
         d.destination = Destination::unicast;
       },
       Kind::announcement, Distrust::offLink},
      {"unicast from the link, arrival link not told",
       [](Datagram& d) {
         d.destination = Destination::unknown;
         d.interfaceIndex = 0;
       },
       Kind::announcement, Distrust::none},
      {"from off the link, neither arrival nor destination told",
       [](Datagram& d) {
         d = fake::Network::datagramFrom("203.0.113.9", 0);
         d.destination = Destination::unknown;
       },
       Kind::announcement, Distrust::offLink},
      {"unicast from an IPv6 link-local address", fromV6("fe80::9"), Kind::announcement,
       Distrust::none},
      {"unicast from an IPv4 link-local address outside the link's subnets",
       [](Datagram& d) {
         d = fake::Network::datagramFrom("169.254.9.9");
         d.destination = Destination::unicast;
       },
       Kind::announcement, Distrust::offLink},
      {"unicast from a global IPv6 address off the link", fromV6("2001:db8:99::9"),
       Kind::announcement, Distrust::offLink},
      {"multicast with a hop limit of 254", [](Datagram& d) { d.hopLimit = 254; },
       Kind::announcement, Distrust::hopLimit},
      {"unicast with a TTL of 64 from the link",
       [](Datagram& d) {
         d.destination = Destination::unicast;
         d.hopLimit = 64;
       },
       Kind::announcement, Distrust::hopLimit},
      {"hop limit not told", [](Datagram& d) { d.hopLimit.reset(); }, Kind::announcement,
       Distrust::none},
      {"from port 5354", [](Datagram& d) { d.sourcePort = 5354; }, Kind::announcement,
       Distrust::sourcePort},
      {"sent to another group", [](Datagram& d) { d.destination = Destination::otherMulticast; },
       Kind::announcement, Distrust::destination},
      {"a query carrying the instance as a known answer", [](Datagram&) {}, Kind::query,
       Distrust::none},
      {"a probe proposing the instance in its authority section", [](Datagram&) {}, Kind::probe,
       Distrust::none},
      {"a response with the records in its authority section", [](Datagram&) {}, Kind::inAuthority,
       Distrust::none},
  };
  DistrustCounts expected;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string instance = "Row" + std::to_string(n++);
    const std::string full = instance + "." + kVantrelsService;
    std::vector<uint8_t> message;
    switch (row.kind) {
      case Kind::announcement:
        message = buildAnnouncement(announcementOf(instance));
        break;
      case Kind::query:
        message = DnsMessageBuilder(0)
                      .question(kVantrelsService, kTypePTR)
                      .ptr(kVantrelsService, full, 4500, Section::Answer)
                      .srv(full, "decoy.local.", 443, 120, Section::Answer)
                      .a("decoy.local.", "192.168.2.66", 120, Section::Answer)
                      .build();
        break;
      case Kind::probe:
        message = DnsMessageBuilder(0)
                      .question(full, 255)
                      .srv(full, "decoy.local.", 443, 120, Section::Authority)
                      .a("decoy.local.", "192.168.2.66", 120, Section::Authority)
                      .build();
        break;
      case Kind::inAuthority:
        message = DnsMessageBuilder()
                      .ptr(kVantrelsService, full, 4500, Section::Authority)
                      .srv(full, "decoy.local.", 443, 120, Section::Authority)
                      .build();
        break;
    }
    Datagram d = fake::Network::datagramFrom("192.168.2.7");
    row.arrange(d);
    const Family family = d.sourceAddress.size() == 16 ? Family::IPv6 : Family::IPv4;
    net_.hear(message, d, family);
    const bool delivers = row.kind == Kind::announcement && row.verdict == Distrust::none;
    if (delivers) {
      const auto e = next();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->name, instance);
    } else {
      expectNothingMoreThenSentinel("Sentinel" + std::to_string(n), family);
    }
    expected.count(row.verdict);
    const auto counted = browser_->distrusted();
    EXPECT_EQ(counted.offLink, expected.offLink);
    EXPECT_EQ(counted.hopLimit, expected.hopLimit);
    EXPECT_EQ(counted.sourcePort, expected.sourcePort);
    EXPECT_EQ(counted.destination, expected.destination);
  }
  // Nothing a decoy named was learnt as an address either.
  EXPECT_FALSE(browser_->lookupHost("decoy.local.", net_.clock->now(), false).has_value());
}

// Each datagram is counted on the link it arrived on, once, by what became
// of it; each query on the link it went out on.
TEST_F(BrowserTest, CountsWhatEachLinkSentAndHeard) {
  auto reportOf = [this](Family family, unsigned index) {
    for (const auto& r : browser_->linkReports())
      if (r.family == family && r.index == index) return std::optional<LinkReport>(r);
    return std::optional<LinkReport>();
  };
  auto offLink = fake::Network::datagramFrom("203.0.113.9");
  offLink.destination = Destination::unicast;
  auto unknownLink = fake::Network::datagramFrom("192.168.2.9", 0);
  const std::string decoy = std::string("Decoy.") + kVantrelsService;

  net_.hear(buildAnnouncement(announcementOf("OnA", "a.local.")), "192.168.2.7", 2);
  net_.hear(buildAnnouncement(announcementOf("OffLink")), offLink);
  net_.hear(DnsMessageBuilder(0)
                .question(kVantrelsService, kTypePTR)
                .ptr(kVantrelsService, decoy, 4500, DnsMessageBuilder::Section::Answer)
                .build(),
            "192.168.2.66", 2);
  // A response whose one question is cut short.
  net_.hear({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'}, "192.168.3.7", 3);
  net_.hear(buildAnnouncement(announcementOf("Unknown", "u.local.")), unknownLink);
  net_.hear(buildAnnouncement(announcementOf("OnB", "b.local.")), "192.168.3.7", 3);
  // One endpoint reads them in turn: all three delivered, all were counted.
  std::set<std::string> delivered;
  for (int i = 0; i < 3; ++i) {
    const auto e = next();
    ASSERT_TRUE(e.has_value());
    delivered.insert(e->name);
  }
  EXPECT_EQ(delivered, (std::set<std::string>{"OnA", "Unknown", "OnB"}));

  struct Expected {
    Family family;
    unsigned index;
    uint64_t received, believed, offLink, queries, undecodable;
  };
  const std::vector<Expected> expected = {
      {Family::IPv4, 2, 3, 1, 1, 1, 0}, {Family::IPv4, 3, 2, 1, 0, 0, 1},
      {Family::IPv4, 0, 1, 1, 0, 0, 0}, {Family::IPv6, 2, 0, 0, 0, 0, 0},
      {Family::IPv6, 3, 0, 0, 0, 0, 0}, {Family::IPv6, 0, 0, 0, 0, 0, 0},
  };
  const auto reports = browser_->linkReports();
  ASSERT_EQ(reports.size(), expected.size());
  for (const auto& want : expected) {
    SCOPED_TRACE(std::string(familyName(want.family)) + " link " + std::to_string(want.index));
    const auto got = reportOf(want.family, want.index);
    ASSERT_TRUE(got.has_value());
    const LinkCounters& c = got->counters;
    EXPECT_EQ(c.datagramsReceived, want.received);
    EXPECT_EQ(c.responsesBelieved, want.believed);
    EXPECT_EQ(c.notBelieved.offLink, want.offLink);
    EXPECT_EQ(c.notBelieved.total(), want.offLink);
    EXPECT_EQ(c.queries, want.queries);
    EXPECT_EQ(c.undecodable, want.undecodable);
    EXPECT_EQ(c.overShare, 0u);
    EXPECT_EQ(got->name, want.index == 2 ? "eth0" : want.index == 3 ? "wlan0" : "");
    EXPECT_EQ(got->joined && got->up && got->multicast && got->listed, want.index != 0);
  }

  // One host announces more instances than the entry queue and its share of
  // the outbox hold, before any is taken: what is not delivered was dropped
  // as over its share, and counted on its link.
  constexpr int kFlood = 40;
  DnsMessageBuilder flood;
  for (int i = 0; i < kFlood; ++i) {
    const std::string instance = "Flood" + std::to_string(i) + "." + kVantrelsService;
    flood.ptr(kVantrelsService, instance).srv(instance, "f.local.", 9164);
  }
  net_.hear(flood.build(), "192.168.3.7", 3);
  std::this_thread::sleep_for(50ms);
  uint64_t taken = 0;
  while (testsupport::takeWithin(*entries_, 300ms)) ++taken;
  ASSERT_LT(taken, static_cast<uint64_t>(kFlood));
  EXPECT_EQ(reportOf(Family::IPv4, 3)->counters.overShare, kFlood - taken);
  EXPECT_EQ(reportOf(Family::IPv4, 2)->counters.overShare, 0u);

  // Over the schedule (at 0, 1 s and 3 s), each link counts the queries
  // that went out on it, and a link whose group cannot be joined says why.
  net_.failOn(4);
  net_.setInterfaces({link(2, "eth0"), link(3, "wlan0"), link(4, "eth1")});
  net_.clock->advance(1s);
  ASSERT_TRUE(net_.waitForSent(isServiceQuery, 4 * 2));
  net_.clock->advance(2s);
  ASSERT_TRUE(net_.waitForSent(isServiceQuery, 4 * 3));
  std::map<std::pair<Family, unsigned>, uint64_t> sentOn;
  for (const auto& s : net_.sent()) ++sentOn[{s.family, s.link}];
  for (const auto& r : browser_->linkReports()) {
    SCOPED_TRACE(std::string(familyName(r.family)) + " link " + std::to_string(r.index));
    EXPECT_EQ(r.counters.queriesSent, (sentOn[{r.family, r.index}]));
    if (r.index == 2 || r.index == 3) {
      EXPECT_EQ(r.counters.queriesSent, 3u);
    }
  }
  const auto eth1 = reportOf(Family::IPv4, 4);
  ASSERT_TRUE(eth1.has_value());
  EXPECT_FALSE(eth1->joined);
  EXPECT_EQ(eth1->joinError, "join on eth1: No such device");
}

TEST_F(BrowserTest, LaterQueriesNameTheDeliveredInstances) {
  net_.hear(buildAnnouncement(announcementOf("Office")));
  ASSERT_TRUE(next().has_value());
  net_.clock->advance(1s);
  ASSERT_TRUE(net_.waitForSent(isServiceQuery, 8));
  const auto sent = net_.sent();
  const auto message = decodeMessage(sent.back().bytes);
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->answers.size(), 1u);
  EXPECT_EQ(std::get<PtrData>(message->answers[0].data).target.text(),
            std::string("Office.") + kVantrelsService);
}

TEST_F(BrowserTest, RepeatsAreSilentUntilAGoodbye) {
  Announcement office = announcementOf("Office");
  office.ipv4 = "192.168.1.20";
  net_.hear(buildAnnouncement(office));
  ASSERT_TRUE(next().has_value());
  net_.hear(buildAnnouncement(office));
  net_.hear(buildAnnouncement(office), "192.168.3.9", 3);  // heard on the other link too

  Announcement goodbye = office;
  goodbye.ttl = 0;
  net_.hear(buildAnnouncement(goodbye));
  office.port = 9165;
  net_.hear(buildAnnouncement(office));
  const auto again = next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "Office");
  EXPECT_EQ(again->port, 9165) << "the repeated announcement was delivered";
  EXPECT_EQ(again->source, "192.168.2.7");
  expectNothingMoreThenSentinel();
}

TEST_F(BrowserTest, DeliversTwoInstancesOfOneMessage) {
  const std::string office = std::string("Office.") + kVantrelsService;
  const std::string lab = std::string("Lab.") + kVantrelsService;
  net_.hear(DnsMessageBuilder()
                .ptr(kVantrelsService, office)
                .ptr(kVantrelsService, lab)
                .srv(office, "h.local.", 9164)
                .srv(lab, "h.local.", 9165)
                .a("h.local.", "192.168.1.20")
                .build());
  std::set<std::pair<std::string, uint16_t>> got;
  for (int i = 0; i < 2; ++i) {
    const auto e = next();
    ASSERT_TRUE(e.has_value());
    got.insert({e->name, e->port});
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, uint16_t>>{{"Office", 9164}, {"Lab", 9165}}));
}

TEST_F(BrowserTest, PtrAloneIsAskedAboutOnEveryLinkAndDeliveredOnceWithItsSrv) {
  const std::string office = std::string("Office.") + kVantrelsService;
  net_.hear(DnsMessageBuilder().ptr(kVantrelsService, office).build());
  ASSERT_TRUE(net_.waitForSent([&](const Sent& s) { return asks(s, office, kTypeSRV); }, 4))
      << "not asked about on every link";
  const auto sent = net_.sent();
  EXPECT_TRUE(asks(sent.back(), office, kTypeTXT));
  EXPECT_FALSE(testsupport::takeWithin(*entries_, 0ms).has_value()) << "delivered without SRV";

  net_.hear(DnsMessageBuilder()
                .srv(office, "h.local.", 9164, 120, DnsMessageBuilder::Section::Answer)
                .txt(office, {"txtvers=1"}, 4500, DnsMessageBuilder::Section::Answer)
                .a("h.local.", "192.168.1.20")
                .build());
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office");
  EXPECT_EQ(e->port, 9164);
  EXPECT_EQ(e->text, std::vector<std::string>{"txtvers=1"});
  ASSERT_TRUE(e->addrV4.has_value());
  EXPECT_EQ(netif::IpAddress::v4(*e->addrV4).text(), "192.168.1.20");
  // Its SRV record once more does not make a second entry.
  net_.hear(DnsMessageBuilder()
                .srv(office, "h.local.", 9164, 120, DnsMessageBuilder::Section::Answer)
                .build());
  expectNothingMoreThenSentinel();
}

TEST_F(BrowserTest, OneHostsFloodOfNamesOnlyLeavesRoomForAnothersToBeAskedAbout) {
  // 100 PTR-only names from one host: its share is asked about.
  DnsMessageBuilder flood;
  for (int i = 0; i < 100; ++i)
    flood.ptr(kVantrelsService, "Flood" + std::to_string(i) + "." + kVantrelsService);
  net_.hear(flood.build(), "192.168.2.66");
  auto aboutFlood = [](const Sent& s) {
    return s.family == Family::IPv4 && s.link == 2 && !isServiceQuery(s);
  };
  ASSERT_TRUE(net_.waitForSent(aboutFlood));
  auto message = decodeMessage(net_.sent().back().bytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->questions.size(), 2 * kMaxInstancesAskedAboutPerSource);

  // Another host's name is asked about at the next turn.
  const std::string office = std::string("Office.") + kVantrelsService;
  net_.hear(DnsMessageBuilder().ptr(kVantrelsService, office).build(), "192.168.2.7");
  net_.clock->advance(100ms);
  EXPECT_TRUE(net_.waitForSent([&](const Sent& s) { return asks(s, office, kTypeSRV); }));
}

// One host announces new servers without end while another's server is
// re-announced now and then: that server is delivered once.
TEST(BrowserFloodTest, AFloodFromOneHostDoesNotDeliverAnotherHostsInstanceAgain) {
  fake::Network net;
  auto browser = Browser::create(net.parts());
  ASSERT_TRUE(browser.has_value());
  auto entries = std::make_shared<EntryQueue>(1 << 20);
  ASSERT_TRUE((*browser)->browse("_vantrels._tcp", "", entries).has_value());

  // Takes what has been delivered, as it comes, so that none waits in the
  // outbox and is dropped there; counts the good server's deliveries.
  int good = 0;
  auto drain = [&](std::chrono::milliseconds wait, const std::string& until = "") {
    while (auto e = testsupport::takeWithin(*entries, wait)) {
      good += e->name == "Good";
      if (e->name == until) return true;
    }
    return until.empty();
  };
  net.hear(buildAnnouncement(announcementOf("Good", "good.local.")), "192.168.2.7");
  ASSERT_TRUE(drain(5s, "Good"));
  int flooded = 0;
  for (int round = 0; round < 3; ++round) {
    // More new instances than the browser remembers, ten to a message, each
    // message's delivered before the next comes, as a fast entry task takes
    // them.
    for (size_t m = 0; m < kMaxDeliveredInstances / 10 + 1; ++m) {
      DnsMessageBuilder flood;
      std::string last;
      for (int i = 0; i < 10; ++i) {
        last = "Flood" + std::to_string(flooded++);
        const std::string instance = last + "." + kVantrelsService;
        flood.ptr(kVantrelsService, instance).srv(instance, "f.local.", 9164);
      }
      net.hear(flood.build(), "192.168.2.66");
      ASSERT_TRUE(drain(5s, last));
    }
    net.hear(buildAnnouncement(announcementOf("Good", "good.local.")), "192.168.2.7");
  }
  net.hear(buildAnnouncement(announcementOf("Sentinel", "s.local.")), "192.168.2.8");
  ASSERT_TRUE(drain(5s, "Sentinel"));
  EXPECT_EQ(good, 1) << "delivered again";
  (*browser)->stop();
}

TEST_F(BrowserTest, AddressesComeFromAnswersNeverFromTheRecordsOfAQuery) {
  // Another host's query carrying a record for a name: what it holds, not
  // what the owner says.
  net_.hear(DnsMessageBuilder(0)
                .question("printer.local.", kTypeA)
                .a("printer.local.", "10.66.66.66", 120, DnsMessageBuilder::Section::Answer)
                .build(),
            "192.168.2.66");
  expectNothingMoreThenSentinel();
  const auto now = net_.clock->now();
  EXPECT_FALSE(browser_->lookupHost("printer.local.", now, false).has_value());

  net_.hear(DnsMessageBuilder()
                .a("printer.local.", "192.168.2.20", 120, DnsMessageBuilder::Section::Answer)
                .build(),
            "192.168.2.20");
  expectNothingMoreThenSentinel("Sentinel2");
  const auto heard = browser_->lookupHost("printer.local.", now, false);
  ASSERT_TRUE(heard.has_value());
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ((*heard)[0].bytes[3], 20);
}

TEST_F(BrowserTest, LooksUpAHostByAskingEveryLinkAndKeepsTheLinkOfALinkLocalAnswer) {
  std::optional<util::Expected<std::vector<netif::IpAddress>>> found;
  std::thread lookup(
      [&] { found = browser_->lookupHost("v6.local", net_.clock->now() + 60s, true); });
  EXPECT_TRUE(net_.waitForSent([](const Sent& s) { return asks(s, "v6.local.", kTypeAAAA); }, 4));
  // The answer comes over IPv6 on the wireless link.
  net_.hear(DnsMessageBuilder()
                .aaaa("v6.local.", "fe80::7", 120, DnsMessageBuilder::Section::Answer)
                .build(),
            "fe80::7", 3, Family::IPv6);
  lookup.join();
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value()) << found->error().text();
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ((**found)[0].family, Family::IPv6);
  EXPECT_EQ((**found)[0].interfaceIndex, 3u);

  // A host nobody answers for: asked three times, then given up.
  std::optional<util::Expected<std::vector<netif::IpAddress>>> mute;
  std::atomic<bool> over{false};
  std::thread muteLookup([&] {
    mute = browser_->lookupHost("mute.local", net_.clock->now() + 60s, true);
    over = true;
  });
  // Time moves on, a second at a time, until the lookup ends.
  const auto realLimit = std::chrono::steady_clock::now() + 10s;
  while (!over && std::chrono::steady_clock::now() < realLimit) {
    net_.clock->advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  muteLookup.join();
  ASSERT_TRUE(mute.has_value());
  ASSERT_FALSE(mute->has_value());
  EXPECT_EQ(mute->error().text(), "no multicast DNS answer for mute.local.");
  const auto sent = net_.sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const Sent& s) { return asks(s, "mute.local.", kTypeA); }),
            4 * kMaxQuestionsPerName);
}

TEST_F(BrowserTest, BrowseFailsOnlyWhenTheQueryCannotBeBuilt) {
  const auto st = browser_->browse(std::string(64, 'x'), "", std::make_shared<EntryQueue>(10));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to build the mDNS query: label longer than 63 bytes");
}

TEST(BrowserCreateTest, FailsWithoutAnEndpointAnInterfaceListOrAnyGroup) {
  struct Case {
    const char* what;
    std::function<void(fake::Network&, BrowserParts&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no endpoint",
       [](fake::Network&, BrowserParts& p) {
         p.openEndpoint = [](Family) -> util::Expected<std::shared_ptr<MulticastSocket>> {
           return util::fail(util::Error::New("Address family not supported"));
         };
       },
       "no mDNS endpoint could be opened: Address family not supported; Address family not "
       "supported"},
      {"no interface list", [](fake::Network& n, BrowserParts&) { n.failListing(true); },
       "failed to list the network interfaces: getifaddrs: Out of memory"},
      {"every join fails",
       [](fake::Network& n, BrowserParts&) {
         n.failOn(2);
         n.failOn(3);
       },
       "failed to join the mDNS multicast group on any interface: join on wlan0: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Network net;
    auto parts = net.parts();
    c.arrange(net, parts);
    const auto browser = Browser::create(parts);
    ASSERT_FALSE(browser.has_value());
    EXPECT_EQ(browser.error().text(), c.error);
  }
}

TEST(ReporterTest, AFloodOfReportsWritesAFewASecondAndSaysHowManyWereLeftOut) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  std::vector<std::string> lines;
  Reporter reporter(clock, [&](const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 500; ++i) reporter.report("bad " + std::to_string(i));
  clock->advance(1s);
  reporter.report("later");
  const std::vector<std::string> expected = {"mdns: bad 0",
                                             "mdns: bad 1",
                                             "mdns: bad 2",
                                             "mdns: bad 3",
                                             "mdns: bad 4",
                                             "mdns: further reports left out for a second",
                                             "mdns: 495 reports left out",
                                             "mdns: later"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace mdns
