#include "mdns/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/run_process.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;
using testsupport::Announcement;
using testsupport::buildAnnouncement;
using testsupport::DnsMessageBuilder;
using testsupport::IpFamily;
using testsupport::kVantrelsService;

Announcement announcement(const std::string& instance, const std::string& host = "h.local.",
                          uint16_t port = 9164) {
  Announcement a;
  a.instance = instance;
  a.host = host;
  a.port = port;
  return a;
}

DnsName name(const std::string& dotted) { return *DnsName::fromDotted(dotted); }

ResourceRecord record(const std::string& owner, uint32_t ttl, RecordData data) {
  ResourceRecord rr;
  rr.name = name(owner);
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}
ResourceRecord ptr(const std::string& target, uint32_t ttl = 4500,
                   const std::string& owner = kVantrelsService) {
  return record(owner, ttl, PtrData{name(target)});
}
ResourceRecord srv(const std::string& owner, const std::string& target, uint16_t port,
                   uint32_t ttl = 120) {
  return record(owner, ttl, SrvData{0, 0, port, name(target)});
}
ResourceRecord a(const std::string& owner, std::array<uint8_t, 4> address) {
  return record(owner, 120, AData{address});
}

struct InstanceCase {
  const char* what;
  Message message;
  // Per instance: name, host, port, ttl, IPv4 text or "".
  std::vector<std::tuple<std::string, std::string, uint16_t, uint32_t, std::string>> expected;
};

TEST(InstancesInMessageTest, BuildsInstancesFromOneMessage) {
  const std::string office = std::string("Office.") + kVantrelsService;
  Message full;
  full.answers = {ptr(office)};
  full.additionals = {
      srv(office, "h.local.", 9164), record(office, 4500, TxtData{{"path=/printers"}}),
      a("h.local.", {192, 168, 1, 20}),
      record("h.local.", 120,
             AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0x01}})};
  Message scattered;  // SRV first, PTR last, address in the authority section
  scattered.answers = {srv(office, "h.local.", 9164)};
  scattered.authorities = {a("h.local.", {10, 0, 0, 1})};
  scattered.additionals = {ptr(office, 0)};
  Message firstAddressWins;
  firstAddressWins.answers = {srv(office, "h.local.", 9164), a("other.local.", {1, 1, 1, 1}),
                              a("h.local.", {10, 0, 0, 1}), a("h.local.", {10, 0, 0, 2})};
  Message letterCase;
  letterCase.answers = {ptr("OFFICE._vantrels._tcp.local."),
                        srv("office._VANTRELS._tcp.local.", "h.local.", 9164),
                        a("H.Local.", {10, 0, 0, 3})};
  Message otherServices;
  otherServices.answers = {ptr("Hall._ipp._tcp.local.", 4500, "_ipp._tcp.local."),
                           srv("Hall._ipp._tcp.local.", "h.local.", 631),
                           ptr(office, 4500, "_sub._vantrels._tcp.local.")};
  Message ptrAlone;
  ptrAlone.answers = {ptr(office)};
  Message twoInstances;
  twoInstances.answers = {ptr(office), ptr(std::string("Lab.") + kVantrelsService)};
  twoInstances.additionals = {srv(std::string("Lab.") + kVantrelsService, "lab.local.", 9165),
                              srv(office, "h.local.", 9164)};
  Message oddLabels;
  oddLabels.answers = {
      record(kVantrelsService, 120, PtrData{DnsName{{"v1.2 Büro", "_vantrels", "_tcp", "local"}}})};

  const std::vector<InstanceCase> cases = {
      {"PTR, SRV, TXT, A and AAAA", full, {{"Office", "h.local.", 9164, 4500, "192.168.1.20"}}},
      {"any order and section; the last record sets the ttl",
       scattered,
       {{"Office", "h.local.", 9164, 0, "10.0.0.1"}}},
      {"the first address of the host wins",
       firstAddressWins,
       {{"Office", "h.local.", 9164, 120, "10.0.0.1"}}},
      {"names match without regard to letter case",
       letterCase,
       {{"OFFICE", "h.local.", 9164, 120, "10.0.0.3"}}},
      {"records of other services are ignored", otherServices, {}},
      {"PTR alone", ptrAlone, {{"Office", "", 0, 4500, ""}}},
      {"two instances",
       twoInstances,
       {{"Office", "h.local.", 9164, 120, ""}, {"Lab", "lab.local.", 9165, 120, ""}}},
      {"dots inside a label stay escaped", oddLabels, {{"v1\\.2 Büro", "", 0, 120, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found =
        instancesInMessage(c.message, name(kVantrelsService), "_vantrels._tcp", "local");
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const ServiceEntry& e = found[i].entry;
      const auto& [instance, host, port, ttl, ipv4] = c.expected[i];
      EXPECT_EQ(e.name, instance);
      EXPECT_EQ(e.service, "_vantrels._tcp");
      EXPECT_EQ(e.domain, "local");
      EXPECT_EQ(e.host, host);
      EXPECT_EQ(e.port, port);
      EXPECT_EQ(e.ttl, ttl);
      EXPECT_EQ(e.addrV4 ? ipv4Text(*e.addrV4) : "", ipv4);
    }
  }
  const auto fullFound =
      instancesInMessage(full, name(kVantrelsService), "_vantrels._tcp", "local");
  const ServiceEntry& entry = fullFound.at(0).entry;
  EXPECT_EQ(entry.text, std::vector<std::string>{"path=/printers"});
  ASSERT_TRUE(entry.addrV6.has_value());
  EXPECT_EQ(ipv6Text(*entry.addrV6), "fe80::f01");
}

TEST(AddressTextTest, Ipv6ShortestForm) {
  std::array<uint8_t, 16> addr{};
  EXPECT_EQ(ipv6Text(addr), "::");
  addr[15] = 1;
  EXPECT_EQ(ipv6Text(addr), "::1");
  addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ipv6Text(addr), "2001:db8:0:1::1");  // a single zero group is not shortened
  addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ipv6Text(addr), "2001:db8::1:0:0:1");  // the first of two equal runs
  addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x27, 0xff, 0xfe, 0x4e, 0x66, 0xa1};
  EXPECT_EQ(ipv6Text(addr), "fe80::a00:27ff:fe4e:66a1");
  EXPECT_EQ(ipv4Text({192, 168, 1, 20}), "192.168.1.20");
}

TEST(DeliveredInstancesTest, OnceUntilAGoodbyeAndBoundedByForgettingTheLeastRecent) {
  DeliveredInstances delivered(3);
  EXPECT_TRUE(delivered.deliver("a"));
  EXPECT_FALSE(delivered.deliver("a"));
  delivered.forget("a");
  EXPECT_TRUE(delivered.deliver("a"));  // after a goodbye
  delivered.forget("never delivered");

  EXPECT_TRUE(delivered.deliver("b"));
  EXPECT_TRUE(delivered.deliver("c"));
  EXPECT_FALSE(delivered.deliver("a"));  // heard of again: now the most recent
  EXPECT_TRUE(delivered.deliver("d"));   // full: "b" is forgotten
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_FALSE(delivered.deliver("a"));
  EXPECT_FALSE(delivered.deliver("c"));
  EXPECT_FALSE(delivered.deliver("d"));
  EXPECT_TRUE(delivered.deliver("b"));  // delivered again, and "a" goes

  // A flood of made-up names keeps it at its capacity.
  DeliveredInstances flooded(kMaxDeliveredInstances);
  for (int i = 0; i < 3 * static_cast<int>(kMaxDeliveredInstances); ++i)
    ASSERT_TRUE(flooded.deliver("flood-" + std::to_string(i)));
  EXPECT_EQ(flooded.size(), kMaxDeliveredInstances);
}

// Ten times faster than a real browse: queries at 0, 100, 300, 700 ms...
const QuerySchedule kFast{100ms, 10ms};

// A browser and a responder in a network namespace of the test's own.
class BrowserInNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<testsupport::NetnsScope>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skipReason();
    responder_ = std::make_unique<testsupport::MdnsResponder>();
    ASSERT_EQ(responder_->error(), "");
    auto browser = Browser::create(kFast);
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
    ASSERT_TRUE(browser_->browse("_vantrels._tcp", "", entries_).has_value());
    query_ = responder_->waitForQuery(IpFamily::V4, 2s);
    ASSERT_TRUE(query_.has_value()) << "no query heard";
  }
  void TearDown() override {
    responder_.reset();
    ns_.reset();
  }

  void send(const std::vector<uint8_t>& message, IpFamily family = IpFamily::V4) {
    ASSERT_TRUE(responder_->send(message, family));
  }
  std::optional<ServiceEntry> next() { return testsupport::takeWithin(*entries_, 2s); }

  // Announces an instance nothing else uses and expects it to be the next
  // entry, which shows that whatever was sent before it delivered nothing.
  void expectNothingMoreThenSentinel(const std::string& sentinel = "Sentinel") {
    send(buildAnnouncement(announcement(sentinel, "s.local.")));
    const auto e = next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, sentinel);
  }

  // The next query heard on `family` that holds a question for `name` of
  // `type`, within `timeout`.
  std::optional<testsupport::HeardQuery> nextQuestion(const std::string& name, uint16_t type,
                                                      std::chrono::milliseconds timeout = 2s,
                                                      IpFamily family = IpFamily::V4) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      const auto bytes = responder_->waitForQuery(family, left);
      if (!bytes) return std::nullopt;
      auto query = testsupport::readQuery(*bytes, family);
      if (query && query->asks(name, type)) return query;
    }
  }

  std::unique_ptr<testsupport::NetnsScope> ns_;
  std::unique_ptr<testsupport::MdnsResponder> responder_;
  std::unique_ptr<Browser> browser_;
  std::shared_ptr<EntryQueue> entries_ = std::make_shared<EntryQueue>(10);
  std::optional<std::vector<uint8_t>> query_;
};

TEST_F(BrowserInNetnsTest, AsksAgainAtDoublingIntervalsOnBothFamilies) {
  // Any identifier; no flags (recursion desired off); one question for the
  // service's PTR records, class IN with the unicast-response bit clear.
  std::vector<uint8_t> expected = DnsMessageBuilder(0, 0).question(kVantrelsService, 12, 1).build();
  ASSERT_GE(query_->size(), 2u);
  expected[0] = (*query_)[0];
  expected[1] = (*query_)[1];
  EXPECT_EQ(*query_, expected);
  const auto query6 = responder_->waitForQuery(IpFamily::V6, 2s);
  ASSERT_TRUE(query6.has_value()) << "no query heard on IPv6";
  ASSERT_GE(query6->size(), 2u);
  expected[0] = (*query6)[0];
  expected[1] = (*query6)[1];
  EXPECT_EQ(*query6, expected);

  // Then 100, 200, 400, 800 ms apart (the schedule's first interval, then
  // doubling), on both families: a listener that reads at once times them.
  testsupport::MdnsResponder listener;
  ASSERT_EQ(listener.error(), "");
  listener.answerQueries(
      [](const testsupport::HeardQuery&) { return std::vector<std::vector<uint8_t>>(); });
  std::this_thread::sleep_for(1700ms);
  for (const IpFamily family : {IpFamily::V4, IpFamily::V6}) {
    SCOPED_TRACE(family == IpFamily::V4 ? "IPv4" : "IPv6");
    std::vector<std::chrono::steady_clock::time_point> heard;
    for (const auto& q : listener.heardQueries()) {
      // A multicast datagram can arrive twice, once from each end of the
      // namespace's veth pair: a copy within 20 ms is the same query.
      if (q.family != family || !q.asks(kVantrelsService, testsupport::kTypePTR)) continue;
      if (heard.empty() || q.at - heard.back() > 20ms) heard.push_back(q.at);
    }
    ASSERT_GE(heard.size(), 3u);
    std::chrono::nanoseconds previous{0};
    for (size_t i = 1; i < heard.size(); ++i) {
      const auto interval = heard[i] - heard[i - 1];
      EXPECT_GE(interval, i == 1 ? std::chrono::nanoseconds(170ms) : 2 * previous - 60ms)
          << "interval " << i << " did not double";
      EXPECT_LE(interval, 900ms);
      previous = interval;
    }
  }
}

TEST_F(BrowserInNetnsTest, LaterQueriesNameTheDeliveredInstancesWhileMoreThanHalfTheirTtlIsLeft) {
  Announcement lasting = announcement("Lasting");
  lasting.ttl = 120;
  Announcement brief = announcement("Brief", "b.local.");
  brief.ttl = 2;
  send(buildAnnouncement(lasting));
  send(buildAnnouncement(brief));
  ASSERT_TRUE(next().has_value());
  ASSERT_TRUE(next().has_value());
  const auto sent = std::chrono::steady_clock::now();

  const std::string lastingName = "lasting._vantrels._tcp.local.";
  const std::string briefName = "brief._vantrels._tcp.local.";
  auto knows = [](const testsupport::HeardQuery& q, const std::string& target) {
    for (const auto& [name, ttl] : q.knownAnswers)
      if (name == target) return std::optional<uint32_t>(ttl);
    return std::optional<uint32_t>();
  };
  auto soon = nextQuestion(kVantrelsService, testsupport::kTypePTR);
  ASSERT_TRUE(soon.has_value());
  ASSERT_TRUE(knows(*soon, lastingName).has_value());
  EXPECT_GT(*knows(*soon, lastingName), 60u);
  EXPECT_LE(*knows(*soon, lastingName), 120u);
  EXPECT_TRUE(knows(*soon, briefName).has_value());

  // A second on, "Brief" has half its two seconds left: no longer named.
  std::optional<testsupport::HeardQuery> later;
  while (!later || later->at < sent + 1100ms) {
    later = nextQuestion(kVantrelsService, testsupport::kTypePTR, 3s);
    ASSERT_TRUE(later.has_value());
  }
  EXPECT_TRUE(knows(*later, lastingName).has_value());
  EXPECT_FALSE(knows(*later, briefName).has_value());
}

TEST_F(BrowserInNetnsTest, AnAnswerToALaterQueryIsHeardWhenTheFirstWasLost) {
  // The first query went unanswered (SetUp heard it); the second is answered.
  ASSERT_TRUE(nextQuestion(kVantrelsService, testsupport::kTypePTR).has_value());
  Announcement office = announcement("Office");
  office.ipv4 = "192.168.1.20";
  send(buildAnnouncement(office));
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office");
}

TEST_F(BrowserInNetnsTest, DeliversAnAnnouncedInstance) {
  Announcement office = announcement("Office Printer");
  office.ipv4 = "192.168.1.20";
  office.text = {"txtvers=1"};
  send(buildAnnouncement(office));
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office Printer");
  EXPECT_EQ(e->service, "_vantrels._tcp");
  EXPECT_EQ(e->domain, "local");
  EXPECT_EQ(e->host, "h.local.");
  EXPECT_EQ(e->port, 9164);
  EXPECT_EQ(e->text, std::vector<std::string>{"txtvers=1"});
  ASSERT_TRUE(e->addrV4.has_value());
  EXPECT_EQ(ipv4Text(*e->addrV4), "192.168.1.20");
  EXPECT_FALSE(e->addrV6.has_value());
}

TEST_F(BrowserInNetnsTest, PtrAloneIsAskedAboutAndDeliveredOnceWithItsSrv) {
  const std::string office = std::string("Office.") + kVantrelsService;
  send(DnsMessageBuilder().ptr(kVantrelsService, office).build());
  const auto asked = nextQuestion(office, testsupport::kTypeSRV);
  ASSERT_TRUE(asked.has_value()) << "no question about the instance";
  EXPECT_TRUE(asked->asks(office, testsupport::kTypeTXT));
  EXPECT_FALSE(testsupport::takeWithin(*entries_, 0ms).has_value()) << "delivered without SRV";

  send(DnsMessageBuilder()
           .srv(office, "h.local.", 9164, 120, DnsMessageBuilder::Section::Answer)
           .txt(office, {"txtvers=1"}, 4500, DnsMessageBuilder::Section::Answer)
           .a("h.local.", "192.168.1.20")
           .build());
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office");
  EXPECT_EQ(e->host, "h.local.");
  EXPECT_EQ(e->port, 9164);
  EXPECT_EQ(e->text, std::vector<std::string>{"txtvers=1"});
  ASSERT_TRUE(e->addrV4.has_value());
  EXPECT_EQ(ipv4Text(*e->addrV4), "192.168.1.20");
  // Its SRV record once more does not make a second entry.
  send(DnsMessageBuilder()
           .srv(office, "h.local.", 9164, 120, DnsMessageBuilder::Section::Answer)
           .build());
  expectNothingMoreThenSentinel();
}

TEST_F(BrowserInNetnsTest, AnInstanceThatIsNeverResolvedIsGivenUpAfterThreeQuestions) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;  // sent to every question; empty: silence
  };
  const std::vector<Case> cases = {
      {"never answered", {}},
      {"answered with garbage", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string mute = "Mute" + std::to_string(i) + "." + kVantrelsService;
    send(DnsMessageBuilder().ptr(kVantrelsService, mute).build());
    int questions = 0;
    // Asked at 0, 100 and 300 ms, given up at 700 ms: nothing after.
    while (auto q = nextQuestion(mute, testsupport::kTypeSRV, 1500ms)) {
      ++questions;
      if (!cases[i].reply.empty()) send(cases[i].reply);
    }
    EXPECT_EQ(questions, kMaxQuestionsPerName);
    expectNothingMoreThenSentinel("Sentinel" + std::to_string(i));
  }
}

TEST_F(BrowserInNetnsTest, AFloodOfPtrOnlyInstancesIsAskedAboutWithinBounds) {
  struct Case {
    int sources;   // announcing hosts, 127.0.0.11 on
    size_t asked;  // instances asked about at once
  };
  const Case cases[] = {
      {1, kMaxInstancesAskedAboutPerSource},  // one host gets a share of the places
      {10, kMaxInstancesAskedAbout},          // many fill them all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sources) + " announcing hosts");
    // 300 made-up instances, 30 to a message.
    for (int m = 0; m < 10; ++m) {
      DnsMessageBuilder flood;
      for (int i = 0; i < 30; ++i) {
        flood.ptr(kVantrelsService, "Flood" + std::to_string(c.sources) + "-" +
                                        std::to_string(m * 30 + i) + "." + kVantrelsService);
      }
      const std::string source = "127.0.0." + std::to_string(11 + m % c.sources);
      ASSERT_TRUE(testsupport::MdnsResponder::sendFrom(source, flood.build()));
    }
    std::map<std::string, int> asked;  // instance: questions about it
    int messages = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      const auto bytes = responder_->waitForQuery(IpFamily::V4, 100ms);
      if (!bytes) continue;
      const auto q = testsupport::readQuery(*bytes, IpFamily::V4);
      if (!q || q->asks(kVantrelsService, testsupport::kTypePTR)) continue;
      ++messages;
      EXPECT_LE(bytes->size(), kMaxQueryBytes);
      for (const auto& [name, type] : q->questions)
        if (type == testsupport::kTypeSRV) ++asked[name];
    }
    EXPECT_EQ(asked.size(), c.asked);
    for (const auto& [name, count] : asked) EXPECT_LE(count, kMaxQuestionsPerName) << name;
    // Many instances to a message: a handful of messages, three rounds of questions.
    EXPECT_LE(messages, 20);
  }
  expectNothingMoreThenSentinel();
}

TEST_F(BrowserInNetnsTest, LooksUpHostsFromWhatItHeardOrByAskingTheLink) {
  // A second responder answers the questions about hosts: "v4.local." with
  // an A record, "v6.local." with a link-local AAAA over IPv6 alone, and
  // "mute.local." never.
  testsupport::MdnsResponder hosts;
  ASSERT_EQ(hosts.error(), "");
  hosts.answerQueries([](const testsupport::HeardQuery& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.family == IpFamily::V4 && q.asks("v4.local.", testsupport::kTypeA))
      out.push_back(DnsMessageBuilder()
                        .a("v4.local.", "10.1.2.3", 120, DnsMessageBuilder::Section::Answer)
                        .build());
    if (q.family == IpFamily::V6 && q.asks("v6.local.", testsupport::kTypeAAAA))
      out.push_back(DnsMessageBuilder()
                        .aaaa("v6.local.", "fe80::7", 120, DnsMessageBuilder::Section::Answer)
                        .build());
    return out;
  });

  // Heard in an announcement: at once, without a question.
  Announcement office = announcement("Office", "heard.local.");
  office.ipv4 = "192.168.1.20";
  send(buildAnnouncement(office));
  ASSERT_TRUE(next().has_value());
  const auto now = std::chrono::steady_clock::now();
  auto heard = browser_->lookupHost("heard.local", now, false);
  ASSERT_TRUE(heard.has_value()) << heard.error().text();
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ((*heard)[0].family, Family::IPv4);
  EXPECT_EQ(ipv4Text({(*heard)[0].bytes[0], (*heard)[0].bytes[1], (*heard)[0].bytes[2],
                      (*heard)[0].bytes[3]}),
            "192.168.1.20");
  EXPECT_FALSE(browser_->lookupHost("v4.local.", now, false).has_value()) << "asked the link";

  auto v4 = browser_->lookupHost("v4.local.", now + 2s, true);
  ASSERT_TRUE(v4.has_value()) << v4.error().text();
  EXPECT_EQ((*v4)[0].bytes[3], 3);

  // A link-local address carries the interface it was heard on.
  auto v6 = browser_->lookupHost("v6.local.", now + 2s, true);
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  ASSERT_EQ((*v6)[0].family, Family::IPv6);
  EXPECT_NE((*v6)[0].interfaceIndex, 0u);
  EXPECT_TRUE((*v6)[0].interfaceIndex == if_nametoindex("pdv0") ||
              (*v6)[0].interfaceIndex == if_nametoindex("pdv1"));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(browser_->lookupHost("mute.local.", started + 5s, true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "not given up";
  int questions = 0;
  for (const auto& q : hosts.heardQueries()) {
    if (q.family == IpFamily::V4 && q.asks("mute.local.", testsupport::kTypeA)) {
      ++questions;
      EXPECT_TRUE(q.asks("mute.local.", testsupport::kTypeAAAA));
    }
  }
  EXPECT_EQ(questions, kMaxQuestionsPerName);
}

TEST_F(BrowserInNetnsTest, RepeatsAreSilentUntilAGoodbye) {
  Announcement office = announcement("Office");
  office.ipv4 = "192.168.1.20";
  send(buildAnnouncement(office));
  ASSERT_TRUE(next().has_value());
  send(buildAnnouncement(office));

  Announcement goodbye = office;
  goodbye.ttl = 0;
  send(buildAnnouncement(goodbye));
  office.port = 9165;
  send(buildAnnouncement(office));
  const auto again = next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "Office");
  EXPECT_EQ(again->port, 9165) << "the repeated announcement was delivered";
  expectNothingMoreThenSentinel();
}

TEST_F(BrowserInNetnsTest, DeliversTwoInstancesOfOneMessage) {
  const std::string office = std::string("Office.") + kVantrelsService;
  const std::string lab = std::string("Lab.") + kVantrelsService;
  send(DnsMessageBuilder()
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

TEST_F(BrowserInNetnsTest, MalformedDatagramsDoNotStopReception) {
  send(buildAnnouncement(announcement("Office")));
  auto truncated = buildAnnouncement(announcement("Cut"));
  truncated.resize(truncated.size() - 3);
  send({0x01, 0x02, 0x03});
  send(truncated);
  send({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12});  // a name pointing at itself
  send(buildAnnouncement(announcement("Lab")));
  const auto first = next();
  const auto second = next();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->name, "Office");
  EXPECT_EQ(second->name, "Lab");
}

TEST_F(BrowserInNetnsTest, AFloodOfBadDatagramsWritesFewReports) {
  // The browser reports to standard error; catch it in a file meanwhile.
  testsupport::TempDir dir;
  const std::string path = dir.file("stderr");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kBad = 500;
  for (int i = 0; i < kBad; ++i) {
    send({0x01, 0x02, 0x03});
    if (i % 20 == 19) std::this_thread::sleep_for(5ms);  // mostly within the socket's buffer
  }
  // Once the browser has caught up it hears this; a slow build may drop
  // some datagrams, so it is repeated until heard.
  std::optional<ServiceEntry> sentinel;
  for (int i = 0; i < 10 && !sentinel; ++i) {
    send(buildAnnouncement(announcement("Sentinel", "s.local.")));
    sentinel = testsupport::takeWithin(*entries_, 500ms);
  }
  ASSERT_TRUE(sentinel.has_value());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  const std::string text = testsupport::readFile(path);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_GE(lines, 1);
  // A handful a second, and lines that say that the rest were left out.
  EXPECT_LE(lines, 7 * (seconds.count() + 1)) << text;
  EXPECT_NE(text.find("mdns: further reports left out for a second\n"), std::string::npos) << text;
}

TEST_F(BrowserInNetnsTest, HearsAnswersOverIpv6) {
  Announcement office = announcement("Office");
  office.ipv6 = "fe80::1";
  send(buildAnnouncement(office), IpFamily::V6);
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->host, "h.local.");
  ASSERT_TRUE(e->addrV6.has_value());
  EXPECT_EQ(ipv6Text(*e->addrV6), "fe80::1");
  EXPECT_FALSE(e->addrV4.has_value());
}

TEST_F(BrowserInNetnsTest, BrowseFailsOnlyWhenTheQueryCannotBeBuilt) {
  auto other = Browser::create();
  ASSERT_TRUE(other.has_value()) << other.error().text();
  const auto st = (*other)->browse(std::string(64, 'x'), "", std::make_shared<EntryQueue>(10));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to build the mDNS query: label longer than 63 bytes");
}

TEST(BrowserCreateTest, FailsWithoutAnyMulticastInterface) {
  testsupport::NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(testsupport::NetnsScope::ip({"link", "set", "lo", "multicast", "off"}));
  testsupport::NetnsScope::ip({"link", "del", "pdv0"});
  const auto browser = Browser::create();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(),
            "failed to join the mDNS multicast group on any interface: no multicast interface");
}

}  // namespace
}  // namespace mdns
