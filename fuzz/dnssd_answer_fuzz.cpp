// Feeds arbitrary name server answers to the DNS-SD browse: the message is
// read as the answer to every question the browse asks (its records of the
// asked type), so whatever PTR, SRV and TXT records it holds drive the
// domains, instances and SRV choices, within the browse's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dnssd/answer.h"
#include "dnssd/browse.h"

namespace {

// Answers every question with the fuzzer's message, at once.
class MessageResolver : public dnssd::Resolver {
 public:
  explicit MessageResolver(std::span<const uint8_t> wire) : wire_(wire) {}
  void ask(const dnssd::Question& q, std::chrono::steady_clock::time_point,
           dnssd::Answered answered) override {
    ++asked_;
    pending_.emplace_back(q.type, std::move(answered));
  }
  void wait() override {
    while (!pending_.empty()) {
      auto [type, answered] = std::move(pending_.back());
      pending_.pop_back();
      answered(dnssd::recordsOfType(wire_, type));
    }
  }
  size_t asked() const { return asked_; }

 private:
  std::span<const uint8_t> wire_;
  std::vector<std::pair<uint16_t, dnssd::Answered>> pending_;
  size_t asked_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageResolver resolver(std::span<const uint8_t>(data, size));
  dnssd::Limits limits;
  limits.queries = 64;
  limits.instancesPerDomain = 8;
  limits.browseDomains = 4;
  limits.textBytes = 256;
  dnssd::BrowseEvents events;
  events.found = [&](const dnssd::ServiceInstance& i) {
    size_t bytes = 0;
    for (const auto& s : i.text) bytes += s.size();
    if (bytes > limits.textBytes) std::abort();
    if (i.host.empty() != (i.port == 0)) std::abort();
  };
  const auto report = dnssd::browseServices(
      resolver,
      dnssd::Site{{"corp.example"}, {{netif::IpAddress::v4({192, 168, 1, 2}), {255, 255, 255, 0}}}},
      "_vantrels._tcp", events, limits, [](uint32_t bound) { return bound / 2; });
  if (report.queries > limits.queries || resolver.asked() != report.queries) std::abort();
  if (report.domainsBrowsed > limits.browseDomains) std::abort();
  return 0;
}
