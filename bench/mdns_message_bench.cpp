// The mDNS reader's work on one datagram, and the browser's matching of the
// records of the largest message with their instances.
//
// Per datagram the reader decodes the message and, when it decodes, reads
// the instances it names (src/mdns/browser.cpp, receiveOne and handle).
// ReaderPerDatagram times that, in CPU time, for an ordinary announcement;
// for the costliest datagrams an attacker can send the decoder, 64 KiB of
// records whose names are compression pointers to one 255-byte name of
// one-byte labels (each 2-byte pointer standing for over a hundred labels),
// once as a name of no service and once as the name of one instance; and,
// beside them, for the densest message a real peer sends, a name server's
// answer of 3,000 PTR records. Its counters say whether the message decoded
// and how many instances it named.
//
// InstancesInMessage builds the largest message a datagram can carry the
// way an attacker would: as many instances as fit, each with its SRV record
// and its host's address, so that every record has to be matched with its
// instance. The cost should grow with the records, not with their square.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/browser.h"

namespace {

mdns::DnsName name(const std::string& dotted) { return *mdns::DnsName::fromDotted(dotted); }

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// An announcement as a responder sent it on a real network (191 bytes): the
// PTR record of one instance, its SRV and TXT records, its host's A and
// AAAA records and an NSEC record, names compressed.
std::vector<uint8_t> announcement() {
  return fromHex(
      "000084000000000100000005095f76616e7472656c73045f746370056c6f63616c00000c0001000011940011"
      "0e4f6666696365205072696e746572c00cc02c002180010000007800110000000023cc087072696e74737276"
      "c01bc02c0010800100001194001909747874766572733d310e706174683d2f7072696e74657273c04f000180"
      "01000000780004c0a80114c04f001c8001000000780010fe800000000000000a0027fffe4e66a1c04f002f80"
      "01000000780008c04f000440000008");
}

// A response whose first PTR record names a 255-byte name, then as many
// PTR records as fit in 64 KiB whose target is a pointer to that name. The
// name is 127 one-byte labels, and each record's name a pointer to it; or,
// `asInstance`, 116 one-byte labels before _vantrels._tcp.local, and each
// record's name a pointer to that service name, so that every record names
// the one instance.
std::vector<uint8_t> pointerFlood(bool asInstance) {
  std::vector<uint8_t> wire = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < (asInstance ? 116 : 127); ++i) wire.insert(wire.end(), {1, 'a'});
  const size_t ownerAt = asInstance ? wire.size() : 12;
  if (asInstance) {
    for (const std::string label : {"_vantrels", "_tcp", "local"}) {
      wire.push_back(static_cast<uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
    }
  }
  wire.push_back(0);
  const std::vector<uint8_t> pointerRecord = {
      0xC0, static_cast<uint8_t>(ownerAt), 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12};
  wire.insert(wire.end(), pointerRecord.begin() + 2, pointerRecord.end());  // the named one
  size_t records = 1;
  while (wire.size() + pointerRecord.size() <= 65535) {
    wire.insert(wire.end(), pointerRecord.begin(), pointerRecord.end());
    ++records;
  }
  wire[6] = static_cast<uint8_t>(records >> 8);
  wire[7] = static_cast<uint8_t>(records);
  return wire;
}

// The densest real message: a name server's answer of 3,000 PTR records
// for the service under corp.example (57 KiB, over TCP), each record a
// pointer to the service name and a target of one label and that pointer.
std::vector<uint8_t> dnssdAnswer() {
  std::vector<uint8_t> wire = {0, 0, 0x84, 0, 0, 1, 3000 >> 8, 3000 & 0xFF, 0, 0, 0, 0};
  for (const std::string label : {"_vantrels", "_tcp", "corp", "example"}) {
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
  }
  wire.insert(wire.end(), {0, 0, 12, 0, 1});
  for (int i = 0; i < 3000; ++i) {
    const std::string instance = "I" + std::to_string(i);
    wire.insert(wire.end(),
                {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(instance.size() + 3),
                 static_cast<uint8_t>(instance.size())});
    wire.insert(wire.end(), instance.begin(), instance.end());
    wire.insert(wire.end(), {0xC0, 12});
  }
  return wire;
}

// What the reader does with one datagram: decode it, then read its
// instances when it decodes.
void ReaderPerDatagram(benchmark::State& state, const std::vector<uint8_t>& wire) {
  const mdns::DnsName service = name("_vantrels._tcp.local");
  for (auto _ : state) {
    auto message = mdns::decodeMessage(wire);
    if (message) {
      auto found = mdns::instancesInMessage(*message, service, "_vantrels._tcp", "local");
      benchmark::DoNotOptimize(found);
    }
    benchmark::DoNotOptimize(message);
  }
  // Whether the datagram decodes and how many instances it names, so that
  // the figures say what they timed.
  const auto once = mdns::decodeMessage(wire);
  state.counters["bytes"] = static_cast<double>(wire.size());
  state.counters["decodes"] = once ? 1 : 0;
  state.counters["instances"] =
      once ? static_cast<double>(
                 mdns::instancesInMessage(*once, service, "_vantrels._tcp", "local").size())
           : 0;
}
BENCHMARK_CAPTURE(ReaderPerDatagram, Announcement, announcement())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReaderPerDatagram, PointerFlood64KiB, pointerFlood(false))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReaderPerDatagram, InstanceFlood64KiB, pointerFlood(true))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReaderPerDatagram, DnssdAnswer3000, dnssdAnswer())->Unit(benchmark::kMicrosecond);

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
