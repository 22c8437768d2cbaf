#include "dnssd/browse.h"

#include <gtest/gtest.h>

#include "support/fake_resolver.h"
#include "support/manual_clock.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResolver;
using testsupport::ptrRecord;
using testsupport::srvRecord;
using testsupport::txtRecord;

constexpr char kService[] = "_vantrels._tcp";

// A browse's instances and failures, as text.
struct Outcome {
  std::vector<std::string> found;    // "name domain host:port"
  std::vector<std::string> targets;  // "name: host:port host:port"
  std::vector<std::string> browsing;
  BrowseReport report;
};

Outcome browse(FakeResolver& resolver, const Site& site, Limits limits = {}) {
  Outcome out;
  BrowseEvents events;
  events.found = [&](const ServiceInstance& i) {
    out.found.push_back(i.name + " " + i.domain + " " + i.host + ":" + std::to_string(i.port));
    std::string targets = i.name + ":";
    for (const auto& t : i.targets) targets += " " + t.host + ":" + std::to_string(t.port);
    out.targets.push_back(targets);
  };
  events.browsing = [&](const std::string& domain, const std::string& namedBy) {
    out.browsing.push_back(domain + (namedBy.empty() ? "" : " by " + namedBy));
  };
  out.report =
      browseServices(resolver, site, kService, events, limits, [](uint32_t) { return 0u; });
  return out;
}

// One instance named `instance` in `domain`, served by host:9164.
void publish(FakeResolver& r, const std::string& domain, const std::string& instance,
             const std::string& host) {
  const std::string name = instance + "._vantrels._tcp." + domain;
  r.answer("_vantrels._tcp." + domain, mdns::kTypePTR,
           {ptrRecord("_vantrels._tcp." + domain, name)});
  r.answer(name, mdns::kTypeSRV, {srvRecord(name, 0, 0, 9164, host)});
  r.answer(name, mdns::kTypeTXT, {txtRecord(name, {"txtvers=1"})});
}

TEST(BrowseServices, SearchDomainsBrowseDomainsAndReverseMappedDomains) {
  FakeResolver r;
  publish(r, "corp.example", "Direct", "a.corp.example");
  r.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR,
           {ptrRecord("b._dns-sd._udp.corp.example", "sites.example"),
            ptrRecord("b._dns-sd._udp.corp.example", "corp.example")});  // known already
  publish(r, "sites.example", "Named", "b.sites.example");
  r.answer("lb._dns-sd._udp.0.1.168.192.in-addr.arpa", mdns::kTypePTR,
           {ptrRecord("lb._dns-sd._udp.0.1.168.192.in-addr.arpa", "legacy.example")});
  publish(r, "legacy.example", "Subnet", "c.legacy.example");

  const auto out = browse(
      r, Site{{"corp.example"}, {{netif::IpAddress::v4({192, 168, 1, 20}), {255, 255, 255, 0}}}});
  EXPECT_EQ(out.found, (std::vector<std::string>{
                           "Direct corp.example. a.corp.example.:9164",
                           "Named sites.example. b.sites.example.:9164",
                           "Subnet legacy.example. c.legacy.example.:9164",
                       }));
  EXPECT_EQ(out.browsing, (std::vector<std::string>{
                              "corp.example.",
                              "sites.example. by b._dns-sd._udp.corp.example.",
                              "legacy.example. by lb._dns-sd._udp.0.1.168.192.in-addr.arpa.",
                          }));
  // The first round goes out together: the search domain's instances and
  // every domain-enumeration name.
  const auto& asked = r.asked();
  ASSERT_GE(asked.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 7),
            (std::vector<std::string>{
                "PTR _vantrels._tcp.corp.example.", "PTR b._dns-sd._udp.corp.example.",
                "PTR db._dns-sd._udp.corp.example.", "PTR lb._dns-sd._udp.corp.example.",
                "PTR b._dns-sd._udp.0.1.168.192.in-addr.arpa.",
                "PTR db._dns-sd._udp.0.1.168.192.in-addr.arpa.",
                "PTR lb._dns-sd._udp.0.1.168.192.in-addr.arpa."}));
  EXPECT_EQ(out.report.queries, asked.size());
  EXPECT_EQ(out.report.domainsBrowsed, 3u);
}

// Every usable SRV target of an instance, in the order they are to be
// asked: "." and port 0 serve nothing, a repeat is asked once, and the
// bound keeps the first.
TEST(BrowseServices, AnInstanceKeepsItsSrvTargetsInTheOrderOfUse) {
  FakeResolver r;
  const std::string base = "._vantrels._tcp.corp.example";
  struct Case {
    std::string instance;
    std::vector<std::tuple<uint16_t, uint16_t, std::string>> srv;  // priority, port, target
    std::string targets;                                           // as delivered
  };
  std::vector<std::tuple<uint16_t, uint16_t, std::string>> many;
  for (uint16_t i = 0; i < 12; ++i)
    many.emplace_back(i, 9164, "h" + std::to_string(i) + ".example");
  const std::vector<Case> cases = {
      {"Two",
       {{10, 9164, "backup.corp.example"}, {0, 9443, "main.corp.example"}},
       "main.corp.example.:9443 backup.corp.example.:9164"},
      {"Gone", {{0, 9164, "."}}, ""},
      {"PortZero",
       {{0, 0, "main.corp.example"}, {10, 9164, "backup.corp.example"}},
       "backup.corp.example.:9164"},
      {"DotFirst",
       {{0, 9164, "."}, {10, 9164, "backup.corp.example"}},
       "backup.corp.example.:9164"},
      {"Repeat",
       {{0, 9164, "a.example"}, {5, 9164, "A.example"}, {7, 9165, "a.example"}},
       "a.example.:9164 a.example.:9165"},
      {"Many", many,
       "h0.example.:9164 h1.example.:9164 h2.example.:9164 h3.example.:9164 h4.example.:9164 "
       "h5.example.:9164 h6.example.:9164 h7.example.:9164"},
  };
  dnssd::Records ptrs;
  for (const auto& c : cases) {
    const std::string name = c.instance + base;
    ptrs.push_back(ptrRecord("_vantrels._tcp.corp.example", name));
    dnssd::Records srv;
    for (const auto& [priority, port, target] : c.srv)
      srv.push_back(srvRecord(name, priority, 0, port, target));
    r.answer(name, mdns::kTypeSRV, srv);
  }
  ptrs.push_back(ptrRecord("_vantrels._tcp.corp.example", "NoTxt" + base));
  ptrs.push_back(ptrRecord("_vantrels._tcp.corp.example", "NoSrv" + base));
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, ptrs);
  r.answer("NoTxt" + base, mdns::kTypeSRV, {srvRecord("NoTxt" + base, 0, 0, 9164, "t.example")});
  r.fail("NoTxt" + base, mdns::kTypeTXT, "server failure");
  r.fail("NoSrv" + base, mdns::kTypeSRV, "server failure");

  const auto out = browse(r, Site{{"corp.example"}, {}});
  std::vector<std::string> want;
  for (const auto& c : cases)
    want.push_back(c.instance + ":" + (c.targets.empty() ? "" : " " + c.targets));
  want.push_back("NoTxt: t.example.:9164");
  EXPECT_EQ(out.targets, want);
  // Host and port name the first target.
  EXPECT_EQ(out.found[0], "Two corp.example. main.corp.example.:9443");
  EXPECT_EQ(out.found[1], "Gone corp.example. :0");
  EXPECT_EQ(out.report.failed, 2u);
  EXPECT_EQ(out.report.leftOut, 12u - 8);
}

TEST(BrowseServices, TextKeptWithinItsBound) {
  FakeResolver r;
  publish(r, "corp.example", "Big", "h.corp.example");
  const std::string name = "Big._vantrels._tcp.corp.example";
  r.answer(name, mdns::kTypeTXT,
           {txtRecord(name, {std::string(200, 'a'), std::string(200, 'b')}),
            txtRecord(name, {std::string(200, 'c')})});
  std::vector<std::string> text;
  BrowseEvents events;
  events.found = [&](const ServiceInstance& i) { text = i.text; };
  Limits limits;
  limits.textBytes = 450;
  browseServices(r, Site{{"corp.example"}, {}}, kService, events, limits);
  EXPECT_EQ(text, (std::vector<std::string>{std::string(200, 'a'), std::string(200, 'b')}));
}

// The limits: what a name server's answers can make the browse ask.
TEST(BrowseServices, ThousandsOfInstancesAndDomainsStayWithinTheLimits) {
  FakeResolver r;
  dnssd::Records instances, domains;
  for (int i = 0; i < 3000; ++i) {
    instances.push_back(ptrRecord("_vantrels._tcp.corp.example",
                                  "I" + std::to_string(i) + "._vantrels._tcp.corp.example"));
    domains.push_back(
        ptrRecord("b._dns-sd._udp.corp.example", "d" + std::to_string(i) + ".example"));
  }
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, instances);
  r.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR, domains);
  Limits limits;
  limits.instancesPerDomain = 5;
  limits.browseDomains = 4;
  const auto out = browse(r, Site{{"corp.example"}, {}}, limits);
  // corp.example and three named domains; 5 instances with 2 questions each.
  EXPECT_EQ(out.report.domainsBrowsed, 4u);
  EXPECT_EQ(out.report.instances, 5u);
  EXPECT_EQ(out.report.queries, 1u + 3 + 3 + 5 * 2);
  EXPECT_EQ(out.report.queries, r.asked().size());
  EXPECT_EQ(out.report.leftOut, (3000u - 5) + (3000u - 3));

  // The question budget holds whatever the other limits allow.
  FakeResolver again;
  again.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, instances);
  limits.instancesPerDomain = 1000;
  limits.queries = 40;
  const auto capped = browse(again, Site{{"corp.example"}, {}}, limits);
  EXPECT_EQ(again.asked().size(), 40u);
  EXPECT_EQ(capped.report.instances, (40u - 4) / 2);

  // So does the bound on the whole browse's instances, across domains.
  FakeResolver two;
  two.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, instances);
  two.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR, domains);
  dnssd::Records more;
  for (int i = 0; i < 3000; ++i)
    more.push_back(ptrRecord("_vantrels._tcp.d0.example",
                             "J" + std::to_string(i) + "._vantrels._tcp.d0.example"));
  two.answer("_vantrels._tcp.d0.example", mdns::kTypePTR, more);
  limits = Limits{};
  limits.instancesPerDomain = 20;
  limits.instances = 30;
  limits.browseDomains = 2;
  const auto across = browse(two, Site{{"corp.example"}, {}}, limits);
  EXPECT_EQ(across.report.instances, 30u);
  EXPECT_EQ(across.found.size(), 30u);
}

TEST(BrowseServices, ASilentNameServerCostsOneQuestionTime) {
  FakeResolver r;
  r.silentForAll();
  Limits limits;
  limits.queryTime = 150ms;
  const auto started = std::chrono::steady_clock::now();
  const auto out = browse(r,
                          Site{{"corp.example", "lab.example"},
                               {{netif::IpAddress::v4({10, 0, 0, 5}), {255, 0, 0, 0}}}},
                          limits);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 600ms);  // every question in flight at once, not one after another
  EXPECT_EQ(out.report.queries, 2u + 9);
  EXPECT_EQ(out.report.timedOut, out.report.queries);
  EXPECT_TRUE(out.found.empty());
}

TEST(BrowseServices, NothingIsAskedOrAwaitedBeyondTheBrowseTime) {
  FakeResolver r;
  publish(r, "corp.example", "Slow", "h.corp.example");
  r.silent("Slow._vantrels._tcp.corp.example", mdns::kTypeSRV);
  Limits limits;
  limits.queryTime = 5s;
  limits.browseTime = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const auto out = browse(r, Site{{"corp.example"}, {}}, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(out.report.timedOut, 1u);
  EXPECT_TRUE(out.found.empty());
}

// A zone that answers every step a little within each question's time: the
// chain of three steps (a browse domain named, its instances, an instance's
// SRV and TXT) would end at 8.7 s, past the browse's time. The instances
// found within it are delivered, the browse gives up what is left at 8 s
// and asks nothing later. The time is a manual one, moved by the resolver.
TEST(BrowseServices, ASlowZoneEndsWithTheBrowseTime) {
  testsupport::ManualClock clock;
  FakeResolver r(clock);
  r.slow(2900ms);
  publish(r, "corp.example", "Early", "early.corp.example");  // found at 5.8 s
  r.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR,
           {ptrRecord("b._dns-sd._udp.corp.example", "slow.example")});
  publish(r, "slow.example", "Late", "late.slow.example");  // would be found at 8.7 s
  const auto start = clock.now();
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> found;
  BrowseEvents events;
  events.found = [&](const ServiceInstance& i) { found.emplace_back(i.name, clock.now() - start); };
  const Limits limits;              // as a run browses
  ASSERT_EQ(limits.queryTime, 3s);  // each answer just within its question's time
  const auto report = browseServices(
      r, Site{{"corp.example"}, {}}, kService, events, limits, [](uint32_t) { return 0u; }, clock);

  // Within the collector's first quiet period (10 s), with time to ask.
  EXPECT_EQ(clock.now() - start, 8s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, "Early");
  EXPECT_EQ(found[0].second, 5800ms);
  // Late's SRV and TXT, asked at 5.8 s, are given up at the browse's end.
  EXPECT_EQ(report.timedOut, 2u);
  ASSERT_EQ(r.asked().size(), r.askedAt().size());
  for (size_t i = 0; i < r.asked().size(); ++i)
    EXPECT_LT(r.askedAt()[i] - start, 8s) << r.asked()[i];
  EXPECT_EQ(r.asked().back(), "TXT Late._vantrels._tcp.slow.example.");
}

}  // namespace
}  // namespace dnssd
