#include "discovery/dnssd_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_resolver.h"
#include "support/log_capture.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResolver;
using testsupport::ptrRecord;
using testsupport::srvRecord;
using testsupport::txtRecord;

// Every host text waiting on the queue, as "key host".
std::vector<std::string> drain(HostQueue& q) {
  std::vector<std::string> out;
  while (auto item = q.tryTake()) out.push_back(item->first + " " + item->second);
  return out;
}

TEST(BrowseDNSSD, QueuesEachUsableInstanceUnderItsDomainAndLogsItLikeMDNS) {
  FakeResolver r;
  const std::string base = "._vantrels._tcp.corp.example";
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR,
           {ptrRecord("_vantrels._tcp.corp.example", "Floor 2" + base),
            ptrRecord("_vantrels._tcp.corp.example", "Gone" + base)});
  r.answer("Floor 2" + base, mdns::kTypeSRV,
           {srvRecord("Floor 2" + base, 0, 0, 9164, "printsrv.corp.example")});
  r.answer("Floor 2" + base, mdns::kTypeTXT, {txtRecord("Floor 2" + base, {"txtvers=1", "a\nb"})});
  r.answer("Gone" + base, mdns::kTypeSRV, {srvRecord("Gone" + base, 0, 0, 9164, ".")});
  r.answer("b._dns-sd._udp.corp.example", mdns::kTypePTR,
           {ptrRecord("b._dns-sd._udp.corp.example", "sites.example")});
  r.fail("db._dns-sd._udp.corp.example", mdns::kTypePTR, "c-ares: Server failed");

  testsupport::LogCapture log;
  HostQueue q;
  browseDNSSD(q, dnssd::Site{{"corp.example"}, {}}, r);
  EXPECT_EQ(drain(q), std::vector<std::string>{"corp.example. printsrv.corp.example.:9164"});
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          R"(DEV: looking for DNS-SD services in "corp.example.")",
          R"(DEV: looking for DNS-SD services in "sites.example.", named by "b._dns-sd._udp.corp.example.")",
          R"(DEV: DNS-SD query for "db._dns-sd._udp.corp.example." PTR failed: c-ares: Server failed)",
          R"(DEV: Service found via DNS-SD, dnssd::ServiceInstance{Name:"Floor 2" Service:"_vantrels._tcp" Domain:"corp.example." Host:"printsrv.corp.example." Port:9164 Text:[]string{"txtvers=1", "a\nb"} TTL:120})",
          R"(DEV: found a good DNS-SD record {Name:Floor 2 Service:_vantrels._tcp Domain:corp.example. Host:printsrv.corp.example. Port:9164 Text:[txtvers=1 a\nb] TTL:120})",
          R"(DEV: Service found via DNS-SD, dnssd::ServiceInstance{Name:"Gone" Service:"_vantrels._tcp" Domain:"corp.example." Host:"" Port:0 Text:[]string{} TTL:120})",
          R"(DEV: DNS-SD browse done: 9 queries (1 failed, 0 timed out), 2 domains, 2 instances, 0 left out by its bounds)",
      }));
}

// A domain may publish more servers than the host queue keeps of one key
// (kMaxWaitingHostsPerSource): the rest are offered again as it is taken
// from, not dropped.
TEST(BrowseDNSSD, MoreServersInADomainThanTheQueueKeepsAllReachIt) {
  FakeResolver r;
  dnssd::Records instances;
  const size_t count = kMaxWaitingHostsPerSource + 5;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "P" + std::to_string(i) + "._vantrels._tcp.corp.example";
    instances.push_back(ptrRecord("_vantrels._tcp.corp.example", name));
    r.answer(name, mdns::kTypeSRV,
             {srvRecord(name, 0, 0, 9164, "h" + std::to_string(i) + ".example")});
  }
  r.answer("_vantrels._tcp.corp.example", mdns::kTypePTR, instances);
  HostQueue q;
  std::vector<std::string> taken;
  std::thread taker([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (taken.size() < count && std::chrono::steady_clock::now() < until) {
      if (auto item = q.tryTake()) {
        taken.push_back(item->second);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  browseDNSSD(q, dnssd::Site{{"corp.example"}, {}}, r, {}, 10ms, 5s);
  taker.join();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken.size(), count);
  EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
}

}  // namespace
}  // namespace discovery
