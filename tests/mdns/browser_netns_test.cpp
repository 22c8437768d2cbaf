// The browser on real sockets, in a network namespace of the test's own,
// with a responder written apart from it: what only the system's sockets can
// show (the groups joined, IPv6 over a real link and the link an answer
// came in on, datagrams that do not decode). Everything else is in
// browser_test.cpp, over a stand-in network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "mdns/browser.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/peer_namespace.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;
using testsupport::Announcement;
using testsupport::announcementOf;
using testsupport::buildAnnouncement;
using testsupport::DnsMessageBuilder;
using testsupport::IpFamily;
using testsupport::kVantrelsService;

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
    BrowserParts parts;
    parts.schedule = kFast;
    auto browser = Browser::create(parts);
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
    ASSERT_TRUE(browser_->browse("_vantrels._tcp", "", entries_).has_value());
    query_ = responder_->waitForQuery(IpFamily::V4, 2s);
    ASSERT_TRUE(query_.has_value()) << "no query heard";
  }
  void TearDown() override {
    if (browser_) browser_->stop();
    responder_.reset();
    ns_.reset();
  }

  void send(const std::vector<uint8_t>& message, IpFamily family = IpFamily::V4) {
    ASSERT_TRUE(responder_->send(message, family));
  }
  std::optional<ServiceEntry> next() { return testsupport::takeWithin(*entries_, 2s); }

  std::unique_ptr<testsupport::NetnsScope> ns_;
  std::unique_ptr<testsupport::MdnsResponder> responder_;
  std::unique_ptr<Browser> browser_;
  std::shared_ptr<EntryQueue> entries_ = std::make_shared<EntryQueue>(10);
  std::optional<std::vector<uint8_t>> query_;
};

TEST_F(BrowserInNetnsTest, DeliversAnAnnouncedInstance) {
  Announcement office = announcementOf("Office Printer");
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
  EXPECT_EQ(netif::IpAddress::v4(*e->addrV4).text(), "192.168.1.20");
  EXPECT_FALSE(e->addrV6.has_value());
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
  Announcement office = announcementOf("Office", "heard.local.");
  office.ipv4 = "192.168.1.20";
  send(buildAnnouncement(office));
  ASSERT_TRUE(next().has_value());
  const auto now = std::chrono::steady_clock::now();
  auto heard = browser_->lookupHost("heard.local", now, false);
  ASSERT_TRUE(heard.has_value()) << heard.error().text();
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ((*heard)[0].family, Family::IPv4);
  EXPECT_EQ((*heard)[0].text(), "192.168.1.20");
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

TEST_F(BrowserInNetnsTest, MalformedDatagramsDoNotStopReception) {
  send(buildAnnouncement(announcementOf("Office")));
  auto truncated = buildAnnouncement(announcementOf("Cut"));
  truncated.resize(truncated.size() - 3);
  send({0x01, 0x02, 0x03});
  send(truncated);
  send({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12});  // a name pointing at itself
  send(buildAnnouncement(announcementOf("Lab")));
  const auto first = next();
  const auto second = next();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->name, "Office");
  EXPECT_EQ(second->name, "Lab");
}

TEST_F(BrowserInNetnsTest, HearsAnswersOverIpv6) {
  Announcement office = announcementOf("Office");
  office.ipv6 = "fe80::1";
  send(buildAnnouncement(office), IpFamily::V6);
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->host, "h.local.");
  ASSERT_TRUE(e->addrV6.has_value());
  EXPECT_EQ(netif::IpAddress::v6(*e->addrV6).text(), "fe80::1");
  EXPECT_FALSE(e->addrV4.has_value());
}

// Each query goes out from the address of the link it is sent on, loopback
// included, whose host-scoped address the system would not pick itself.
TEST_F(BrowserInNetnsTest, QueriesComeFromTheAddressOfTheirLink) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ip_mreqn join{};
  inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
  join.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  ::close(fd);
  ASSERT_GT(n, 0) << "no query heard";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
}

// A host beyond a router sends unicast responses to the workstation's port
// 5353, as anyone who can route a packet to it can: none is believed, over
// the real sockets and the system's word on each datagram's source, arrival
// link and TTL. The same from the link is believed.
TEST(BrowserOriginTest, UnicastResponsesFromOffTheLinkAreNotBelieved) {
  testsupport::NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  using R = testsupport::RouterBeyond;
  R net;
  ASSERT_EQ(net.setUp(), "");

  // The browser alone on port 5353 here: a second socket on it would share
  // the unicast datagrams.
  auto browser = Browser::create(BrowserParts{});
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto entries = std::make_shared<EntryQueue>(10);
  ASSERT_TRUE((*browser)->browse("_vantrels._tcp", "", entries).has_value());

  struct Send {
    const char* from;
    const char* to;
    int hops;
    const char* instance;
  };
  const std::vector<Send> sends = {
      {R::kBeyond, R::kWorkstation, 255, "Beyond the router"},
      {R::kBeyond6, R::kWorkstation6, 255, "Global IPv6 beyond the router"},
      {R::kRouter, R::kWorkstation, 254, "Forwarded by a router"},
      {R::kRouter6, R::kWorkstation6, 254, "Forwarded over IPv6"},
      // Last, after all the others on each family's endpoint: from the link.
      {R::kRouter, R::kWorkstation, 255, "On the link"},
      {R::kRouter6, R::kWorkstation6, 255, "On the link over IPv6"},
  };
  net.router.run([&] {
    for (const auto& send : sends) {
      Announcement a = announcementOf(send.instance);
      a.ipv4 = "10.70.0.66";
      EXPECT_TRUE(testsupport::sendUdp(send.from, 5353, send.to, send.hops, buildAnnouncement(a)))
          << send.from;
    }
  });
  std::set<std::string> delivered;
  for (int i = 0; i < 2; ++i) {
    const auto e = testsupport::takeWithin(*entries, 2s);
    ASSERT_TRUE(e.has_value()) << "nothing from the link was delivered";
    delivered.insert(e->name);
  }
  EXPECT_EQ(delivered, (std::set<std::string>{"On the link", "On the link over IPv6"}));
  EXPECT_FALSE(testsupport::takeWithin(*entries, 100ms).has_value());
  const auto counted = (*browser)->distrusted();
  EXPECT_EQ(counted.offLink, 2u);
  EXPECT_EQ(counted.hopLimit, 2u);
  // The real endpoints tell the arrival link: every response not believed
  // is counted on a named link, none under the unknown one.
  uint64_t onNamedLinks = 0;
  for (const auto& link : (*browser)->linkReports()) {
    if (!link.name.empty()) onNamedLinks += link.counters.notBelieved.total();
  }
  EXPECT_EQ(onNamedLinks, 4u);
  (*browser)->stop();
}

// No link can carry multicast as the browser starts: it starts all the
// same, and asks the first link that comes up as soon as the system says
// so, rather than at the schedule's next query (a second or more later).
TEST(BrowserLinkNoticeTest, StartsWithNoLinkAndAsksTheFirstThatComesUpAtOnce) {
  testsupport::NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(testsupport::NetnsScope::ip({"link", "set", "lo", "multicast", "off"}));
  ASSERT_TRUE(testsupport::NetnsScope::ip({"link", "del", "pdv0"}));
  testsupport::PeerNamespace peer("pdn0", "pdn1");
  ASSERT_EQ(peer.error(), "");
  std::string error;
  ASSERT_TRUE(testsupport::NetnsScope::ip({"addr", "add", "10.80.0.1/24", "dev", "pdn0"}, &error))
      << error;
  ASSERT_TRUE(peer.ip({"addr", "add", "10.80.0.2/24", "dev", "pdn1"}, &error)) << error;
  ASSERT_TRUE(peer.ip({"link", "set", "pdn1", "up", "multicast", "on"}, &error)) << error;
  ASSERT_TRUE(peer.ip({"route", "add", "224.0.0.0/4", "dev", "pdn1"}, &error)) << error;
  std::unique_ptr<testsupport::MdnsResponder> listener;
  peer.run([&] { listener = std::make_unique<testsupport::MdnsResponder>(); });
  ASSERT_EQ(listener->error(), "");

  // Queries a hundred times slower than a real browse: the schedule's next
  // one is ten seconds away.
  BrowserParts parts;
  parts.schedule = QuerySchedule{10s, 100ms};
  auto browser = Browser::create(parts);
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto entries = std::make_shared<EntryQueue>(10);
  ASSERT_TRUE((*browser)->browse("_vantrels._tcp", "", entries).has_value());
  std::this_thread::sleep_for(200ms);

  const auto cameUp = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::NetnsScope::ip({"link", "set", "pdn0", "up", "multicast", "on"}, &error))
      << error;
  std::optional<std::vector<uint8_t>> query;
  peer.run([&] { query = listener->waitForQuery(IpFamily::V4, 3s); });
  const auto heard = std::chrono::steady_clock::now();
  ASSERT_TRUE(query.has_value()) << "the new link was not asked";
  // Within a second; the benchmark measures how soon (docs/benchmarks.md).
  EXPECT_LT(heard - cameUp, 1s);
  peer.run([&] { listener.reset(); });
  (*browser)->stop();
}

}  // namespace
}  // namespace mdns
