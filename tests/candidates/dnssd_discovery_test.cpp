// From the DNS-SD browse to the requests: which instances are asked, for
// which targets, how many at once, and the log lines; the browse answered
// by the fake resolver, the exchanges scripted.
#include "candidates/dnssd_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client_factory/client_factory.h"
#include "support/fake_resolver.h"
#include "support/log_capture.h"
#include "support/scripted_exchanges.h"
#include "support/test_environment.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResolver;
using testsupport::ptrRecord;
using testsupport::ScriptedExchanges;
using testsupport::srvRecord;
using testsupport::txtRecord;
using Way = ScriptedExchanges::Way;

const std::string kBase = "._vantrels._tcp.corp.example";

// An environment whose direct client is scripted by `direct`, no proxy.
std::shared_ptr<Environment> scriptedEnvironment(ScriptedExchanges& direct) {
  auto env = testsupport::testEnvironment();
  env->httpClientWithoutProxy = [&direct] {
    return ClientPtr(std::make_shared<ScriptedExchanges::Client>(direct));
  };
  return env;
}

// corp.example's instances, each with its SRV records (priority, target at
// port 9164) and no TXT record.
void publish(FakeResolver& r,
             const std::vector<std::pair<std::string, std::vector<std::string>>>& instances) {
  dnssd::Records ptrs;
  for (const auto& [instance, targets] : instances) {
    const std::string name = instance + kBase;
    ptrs.push_back(ptrRecord("_vantrels._tcp.corp.example", name));
    dnssd::Records srv;
    for (size_t i = 0; i < targets.size(); ++i)
      srv.push_back(srvRecord(name, static_cast<uint16_t>(10 * i), 0, 9164, targets[i]));
    r.answer(name, mdns::kTypeSRV, srv);
  }
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, ptrs);
}

// The servers of the lists on `printers` within `limit`, sorted.
std::vector<std::string> serversOfLists(PrinterQueue& printers, size_t lists,
                                        std::chrono::milliseconds limit = 5000ms) {
  std::vector<std::string> servers;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (servers.size() < lists && std::chrono::steady_clock::now() < deadline) {
    if (auto list = printers.tryTake()) {
      for (const auto& p : *list) servers.push_back(p->server);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  std::sort(servers.begin(), servers.end());
  return servers;
}

TEST(BrowseDNSSD, AsksEachUsableInstanceAndLogsItLikeMDNS) {
  ScriptedExchanges& direct = ScriptedExchanges::fresh();
  auto env = scriptedEnvironment(direct);
  direct.set("printsrv.corp.example.:9164", Way::list);
  direct.set("good.corp.example.:9164", Way::list);
  FakeResolver r;
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR,
           {ptrRecord("_vantrels._tcp.corp.example", "Floor 2" + kBase),
            ptrRecord("_vantrels._tcp.corp.example", "Gone" + kBase),
            ptrRecord("_vantrels._tcp.corp.example", "Odd" + kBase)});
  r.answer("Floor 2" + kBase, mdns::kTypeSRV,
           {srvRecord("Floor 2" + kBase, 0, 0, 9164, "printsrv.corp.example")});
  r.answer("Floor 2" + kBase, mdns::kTypeTXT,
           {txtRecord("Floor 2" + kBase, {"txtvers=1", "a\nb"})});
  r.answer("Gone" + kBase, mdns::kTypeSRV, {srvRecord("Gone" + kBase, 0, 0, 9164, ".")});
  // A first target that is no host name: its second is asked.
  r.answer("Odd" + kBase, mdns::kTypeSRV,
           {mdns::ResourceRecord{
                testsupport::dnsName("Odd" + kBase), mdns::kTypeSRV, mdns::kClassIN, 120,
                mdns::SrvData{0, 0, 9164, mdns::DnsName{{"a/b", "corp", "example"}}}},
            srvRecord("Odd" + kBase, 10, 0, 9164, "good.corp.example")});
  r.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR,
           {ptrRecord("b._dns-sd._udp.corp.example", "sites.example")});
  r.fail("db._dns-sd._udp.corp.example", mdns::kTypePTR, "c-ares: Server failed");

  testsupport::LogCapture log;
  auto printers = std::make_shared<PrinterQueue>(20);
  browseDNSSD(env, printers, std::make_shared<AskedHosts>(), dnssd::Site{{"corp.example"}, {}}, r);
  EXPECT_EQ(serversOfLists(*printers, 2),
            (std::vector<std::string>{"good.corp.example.:9164", "printsrv.corp.example.:9164"}));
  // The browse's own lines, in order; the requests log on their own tasks.
  std::vector<std::string> browseLines;
  for (const auto& m : log.messages()) {
    if (!m.starts_with("SUPPORT:") && !m.starts_with("DEV: getting printers from "))
      browseLines.push_back(m);
  }
  EXPECT_EQ(
      browseLines,
      (std::vector<std::string>{
          R"(DEV: looking for DNS-SD services in "corp.example.")",
          R"(DEV: looking for DNS-SD services in "sites.example.", named by "b._dns-sd._udp.corp.example.")",
          R"(DEV: DNS-SD query for "db._dns-sd._udp.corp.example." PTR failed: c-ares: Server failed)",
          R"(DEV: Service found via DNS-SD, dnssd::ServiceInstance{Name:"Floor 2" Service:"_vantrels._tcp" Domain:"corp.example." Host:"printsrv.corp.example." Port:9164 Text:[]string{"txtvers=1", "a\nb"} TTL:120})",
          R"(DEV: found a good DNS-SD record {Name:Floor 2 Service:_vantrels._tcp Domain:corp.example. Host:printsrv.corp.example. Port:9164 Text:[txtvers=1 a\nb] TTL:120})",
          R"(DEV: Service found via DNS-SD, dnssd::ServiceInstance{Name:"Gone" Service:"_vantrels._tcp" Domain:"corp.example." Host:"" Port:0 Text:[]string{} TTL:120})",
          R"(DEV: Service found via DNS-SD, dnssd::ServiceInstance{Name:"Odd" Service:"_vantrels._tcp" Domain:"corp.example." Host:"a/b.corp.example." Port:9164 Text:[]string{} TTL:120})",
          R"(DEV: SRV target "a/b.corp.example." of DNS-SD instance "Odd" is not a host name: left out)",
          R"(DEV: found a good DNS-SD record {Name:Odd Service:_vantrels._tcp Domain:corp.example. Host:good.corp.example. Port:9164 Text:[] TTL:120})",
          R"(DEV: DNS-SD browse done: 11 queries (1 failed, 0 timed out), 2 domains, 3 instances, 0 left out by its bounds)",
      }));
  EXPECT_TRUE(log.contains(
      R"(DEV: getting printers from "printsrv.corp.example.:9164", discovered from mdns )"));
  EXPECT_EQ(direct.asked().size(), 2u);
}

// Servers that take the connection and never answer hold their requests
// for up to 30 s: however many come first in a domain, the others are
// asked at once.
TEST(BrowseDNSSD, EveryInstanceIsAskedAtOnceWhateverTheOthersDo) {
  ScriptedExchanges& direct = ScriptedExchanges::fresh();
  auto env = scriptedEnvironment(direct);
  std::vector<std::pair<std::string, std::vector<std::string>>> instances;
  for (int i = 0; i < 12; ++i) {
    const std::string host = "h" + std::to_string(i) + ".corp.example";
    instances.push_back({"P" + std::to_string(i), {host}});
    direct.set(host + ".:9164", Way::hold);
  }
  instances.push_back({"Live", {"live.corp.example"}});
  direct.set("live.corp.example.:9164", Way::list);
  FakeResolver r;
  publish(r, instances);
  auto printers = std::make_shared<PrinterQueue>(20);
  browseDNSSD(env, printers, std::make_shared<AskedHosts>(), dnssd::Site{{"corp.example"}, {}}, r);
  // While the twelve hang (they are let go only below), the live one is
  // asked and gives its list.
  EXPECT_EQ(serversOfLists(*printers, 1), std::vector<std::string>{"live.corp.example.:9164"});
  EXPECT_TRUE(direct.waitUntil([&] { return direct.waiting == 12; }));
  direct.releaseAll();
}

// The places bound the requests all the same, should the browse hand over
// more instances than there are places.
TEST(BrowseDNSSD, AtMostItsPlacesOfRequestsRunAtOnce) {
  ScriptedExchanges& direct = ScriptedExchanges::fresh();
  auto env = scriptedEnvironment(direct);
  std::vector<std::pair<std::string, std::vector<std::string>>> instances;
  for (int i = 0; i < 5; ++i) {
    const std::string host = "h" + std::to_string(i) + ".corp.example";
    instances.push_back({"P" + std::to_string(i), {host}});
    direct.set(host + ".:9164", Way::hold);
  }
  FakeResolver r;
  publish(r, instances);
  browseDNSSD(env, std::make_shared<PrinterQueue>(20), std::make_shared<AskedHosts>(),
              dnssd::Site{{"corp.example"}, {}}, r, {}, 3);
  // Three hold every place; the other two wait for one, unasked.
  ASSERT_TRUE(direct.waitUntil([&] { return direct.waiting == 3; }));
  EXPECT_EQ(direct.asked().size(), 3u);
  direct.releaseAll();
  EXPECT_TRUE(direct.waitUntil([&] { return direct.hosts.size() == 5; }));
  std::lock_guard lock(direct.mu);
  EXPECT_EQ(direct.mostWaiting, 3);
}

// docs/dns-sd.md's example: Reception is served by printsrv2, and by
// printsrv, Floor 2's server, when printsrv2 is down. printsrv is asked
// once and its printers come once.
TEST(BrowseDNSSD, AServerOfTwoInstancesIsAskedOnce) {
  ScriptedExchanges& direct = ScriptedExchanges::fresh();
  auto env = scriptedEnvironment(direct);
  // Every request is over when the browse returns: what it gave is all.
  env->startTask = testsupport::inPlaceTasks();
  direct.set("printsrv.corp.example.:9164", Way::list);
  direct.set("printsrv2.corp.example.:9164", Way::fail);
  FakeResolver r;
  publish(r, {{"Floor 2", {"printsrv.corp.example"}},
              {"Reception", {"printsrv2.corp.example", "printsrv.corp.example"}}});
  testsupport::LogCapture log;
  auto printers = std::make_shared<PrinterQueue>(20);
  browseDNSSD(env, printers, std::make_shared<AskedHosts>(), dnssd::Site{{"corp.example"}, {}}, r);
  EXPECT_EQ(printers->size(), 1u);
  EXPECT_EQ(serversOfLists(*printers, 1), std::vector<std::string>{"printsrv.corp.example.:9164"});
  auto asked = direct.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"printsrv.corp.example.:9164",
                                             "printsrv2.corp.example.:9164"}));
  EXPECT_TRUE(log.contains(
      R"(DEV: no printers from "printsrv2.corp.example.:9164" for DNS-SD instance "Reception", asking its next SRV target "printsrv.corp.example.:9164")"));
}

}  // namespace
}  // namespace discovery
