// The browser's work on the largest message a datagram can carry, built the
// way an attacker would: as many instances as fit, each with its SRV record
// and its host's address, so that every record has to be matched with its
// instance. The cost should grow with the records, not with their square.
#include <benchmark/benchmark.h>

#include <string>

#include "mdns/browser.h"

namespace {

mdns::DnsName name(const std::string& dotted) { return *mdns::DnsName::fromDotted(dotted); }

mdns::ResourceRecord record(const mdns::DnsName& owner, mdns::RecordData data) {
  mdns::ResourceRecord rr;
  rr.name = owner;
  rr.ttl = 120;
  rr.data = std::move(data);
  return rr;
}

// `count` instances: a PTR, an SRV and an A record each (a 64 KiB datagram
// holds about 1,500 such instances with name compression, 3,500 bare PTRs).
mdns::Message floodMessage(int count) {
  const mdns::DnsName service = name("_vantrels._tcp.local");
  mdns::Message m;
  for (int i = 0; i < count; ++i) {
    const mdns::DnsName instance = name(std::to_string(i) + "._vantrels._tcp.local");
    const mdns::DnsName host = name("h" + std::to_string(i) + ".local");
    m.answers.push_back(record(service, mdns::PtrData{instance}));
    m.additionals.push_back(record(instance, mdns::SrvData{0, 0, 9164, host}));
    m.additionals.push_back(record(host, mdns::AData{{10, 0, 0, 1}}));
  }
  return m;
}

void InstancesInMessage(benchmark::State& state) {
  const mdns::Message message = floodMessage(static_cast<int>(state.range(0)));
  const mdns::DnsName service = name("_vantrels._tcp.local");
  for (auto _ : state) {
    auto found = mdns::instancesInMessage(message, service, "_vantrels._tcp", "local");
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(InstancesInMessage)
    ->Arg(100)
    ->Arg(400)
    ->Arg(1600)
    ->Arg(3500)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
