#include "mdns/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// A browser and a responder in a network namespace of the test's own.
class BrowserInNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<testsupport::NetnsScope>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skipReason();
    responder_ = std::make_unique<testsupport::MdnsResponder>();
    ASSERT_EQ(responder_->error(), "");
    auto browser = Browser::create();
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
  void expectNothingMoreThenSentinel() {
    send(buildAnnouncement(announcement("Sentinel", "s.local.")));
    const auto e = next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "Sentinel");
  }

  std::unique_ptr<testsupport::NetnsScope> ns_;
  std::unique_ptr<testsupport::MdnsResponder> responder_;
  std::unique_ptr<Browser> browser_;
  std::shared_ptr<EntryQueue> entries_ = std::make_shared<EntryQueue>(10);
  std::optional<std::vector<uint8_t>> query_;
};

TEST_F(BrowserInNetnsTest, SendsOneQueryOnEachFamily) {
  // Any identifier; no flags (recursion desired off); one question for the
  // service's PTR records, class IN with the unicast-response bit clear.
  std::vector<uint8_t> expected = DnsMessageBuilder(0, 0).question(kVantrelsService, 12, 1).build();
  ASSERT_GE(query_->size(), 2u);
  expected[0] = (*query_)[0];
  expected[1] = (*query_)[1];
  EXPECT_EQ(*query_, expected);
  const auto query6 = responder_->waitForQuery(IpFamily::V6, 2s);
  ASSERT_TRUE(query6.has_value()) << "no query heard on IPv6";
  EXPECT_EQ(*query6, *query_);
  EXPECT_FALSE(responder_->waitForQuery(IpFamily::V4, 300ms).has_value())
      << "the query was repeated";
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

TEST_F(BrowserInNetnsTest, PtrAloneIsDeliveredOnceWithoutHost) {
  send(
      DnsMessageBuilder().ptr(kVantrelsService, std::string("Office.") + kVantrelsService).build());
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Office");
  EXPECT_EQ(e->host, "");
  EXPECT_EQ(e->port, 0);
  // Its SRV record later on does not make a second entry.
  send(DnsMessageBuilder()
           .srv(std::string("Office.") + kVantrelsService, "h.local.", 9164, 120,
                DnsMessageBuilder::Section::Answer)
           .a("h.local.", "192.168.1.20")
           .build());
  expectNothingMoreThenSentinel();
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
