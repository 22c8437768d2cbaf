/*
 * Browses DNS-SD for print servers and puts a host text on the host queue for each instance that
 * has a host and a port. findHostsFromDNSSD makes the resolver and the site, then browseDNSSD runs
 * the browse, whose callbacks log and queue what is found. HostPutter remembers the texts that the
 * queue dropped, and once the browse is over its drain offers them again until none is left or the
 * time is up. All of this runs on the caller's thread and blocks it meanwhile.
 */
#include "discovery/dnssd_discovery.h"

#include <map>
#include <thread>

#include "discovery/printer_list.h"
#include "netif/local_addresses.h"
#include "util/lazy.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

using Clock = std::chrono::steady_clock;

const char* typeName(uint16_t type) {
  switch (type) {
    case mdns::kTypePTR:
      return "PTR";
    case mdns::kTypeSRV:
      return "SRV";
    case mdns::kTypeTXT:
      return "TXT";
    default:
      return "?";
  }
}

// The local IPv4 subnets, whose reverse-mapped domains the browse asks.
std::vector<dnssd::Subnet> localSubnets() {
  std::vector<dnssd::Subnet> subnets;
  auto nets = netif::getExternalInterfaceIPNet();
  // A failure here costs only the reverse-mapped domains: the browse goes on with the search
  // domains and an empty subnet list.
  if (!nets) {
    zklog::Devf("DNS-SD: no local subnets: {}", nets.error());
    return subnets;
  }
  for (const auto& net : *nets) subnets.push_back(dnssd::Subnet{net.ip, net.mask});
  return subnets;
}

// Puts host texts on the host queue, keeping what the queue dropped of them
// to offer again: the queue keeps a few texts of each domain, and a site may
// publish more servers in one domain than that.
class HostPutter {
 public:
  explicit HostPutter(HostQueue& queue) : queue_(queue) {}

  void put(const std::string& domain, const std::string& host) {
    // Recorded before the put, because the queue may drop this very text and the lookup below must
    // then find it. A text put again under another domain takes the later domain.
    ours_[host] = domain;
    for (auto& dropped : queue_.put(domain, host)) {
      // What was dropped may be another key's (an announcing host's).
      auto it = ours_.find(dropped);
      // The dropped text goes back under its own domain, which need not be the one just put. Texts
      // not found in ours_ are left alone.
      if (it != ours_.end()) backlog_.emplace_back(it->second, std::move(dropped));
    }
  }

  // Offers the kept texts again every `pause` until the queue keeps them
  // all or `until` comes.
  void drain(std::chrono::milliseconds pause, Clock::time_point until) {
    // The time is checked before each pause, not after it, so a last offer can come up to one
    // pause later than `until`.
    while (!backlog_.empty() && Clock::now() < until) {
      std::this_thread::sleep_for(pause);
      // Taken out first because put() appends to backlog_ again; growing the vector while the loop
      // walks it would invalidate the loop's iterators.
      auto offered = std::move(backlog_);
      backlog_.clear();
      for (auto& [domain, host] : offered) put(domain, host);
    }
  }

 private:
  HostQueue& queue_;
  std::map<std::string, std::string> ours_;  // host text -> its domain
  std::vector<std::pair<std::string, std::string>> backlog_;
};

}  // namespace

// A host "print.example.com." with port 631 gives "print.example.com.:631".
std::string dnssdHostText(const dnssd::ServiceInstance& instance) {
  return instance.host + ":" + std::to_string(instance.port);
}

std::string instanceSourceForm(const dnssd::ServiceInstance& i) {
  return "dnssd::ServiceInstance" + util::FieldList()
                                        .add("Name", util::quoted(i.name))
                                        .add("Service", util::quoted(i.service))
                                        .add("Domain", util::quoted(i.domain))
                                        .add("Host", util::quoted(i.host))
                                        .add("Port", std::to_string(i.port))
                                        .add("Text", util::sourceList(i.text))
                                        .add("TTL", std::to_string(i.ttl))
                                        .render();
}

std::string instanceFieldForm(const dnssd::ServiceInstance& i) {
  return util::FieldList()
      .add("Name", i.name)
      .add("Service", i.service)
      .add("Domain", i.domain)
      .add("Host", i.host)
      .add("Port", std::to_string(i.port))
      .add("Text", util::plainList(i.text))
      .add("TTL", std::to_string(i.ttl))
      .render();
}

void browseDNSSD(HostQueue& resChan, const dnssd::Site& site, dnssd::Resolver& resolver,
                 const dnssd::Limits& limits, std::chrono::milliseconds queuePause,
                 std::chrono::milliseconds queueTime) {
  const auto started = Clock::now();
  HostPutter hosts(resChan);
  dnssd::BrowseEvents events;
  events.browsing = [](const std::string& domain, const std::string& namedBy) {
    if (namedBy.empty()) {
      zklog::Devf("looking for DNS-SD services in {}", util::quoted(domain));
    } else {
      zklog::Devf("looking for DNS-SD services in {}, named by {}", util::quoted(domain),
                  util::quoted(namedBy));
    }
  };
  // Holds references to locals of this function, which is enough because browseServices is called,
  // and returns, while they exist.
  events.found = [&](const dnssd::ServiceInstance& instance) {
    zklog::Devf("Service found via DNS-SD, {}",
                util::lazy([&] { return instanceSourceForm(instance); }));
    // Without a host or with port 0 there is nothing to connect to; such an instance is logged
    // above but not queued.
    if (instance.host.empty() || instance.port < 1) return;
    zklog::Devf("found a good DNS-SD record {}",
                util::lazy([&] { return instanceFieldForm(instance); }));
    hosts.put(instance.domain, dnssdHostText(instance));
  };
  events.failed = [](const std::string& name, uint16_t type, const util::Error& error) {
    zklog::Devf("DNS-SD query for {} {} failed: {}", util::quoted(name), typeName(type), error);
  };
  const auto report = dnssd::browseServices(resolver, site, kDNSSDServiceType, events, limits);
  zklog::Devf(
      "DNS-SD browse done: {} queries ({} failed, {} timed out), {} domains, {} instances, {} "
      "left out by its bounds",
      report.queries, report.failed, report.timedOut, report.domainsBrowsed, report.instances,
      report.leftOut);
  // The deadline counts from the start of the browse, not its end: with a queueTime of 60 s, a
  // browse of 5 s leaves 55 s for offering again.
  hosts.drain(queuePause, started + queueTime);
}

void findHostsFromDNSSD(std::shared_ptr<HostQueue> resChan,
                        std::vector<std::string> searchDomains) {
  auto resolver = dnssd::makeSystemResolver();
  if (!resolver) {
    zklog::Errorf("Failed to initialize DNS-SD resolver: {}", resolver.error());
    return;
  }
  const dnssd::Site site{std::move(searchDomains), localSubnets()};
  // browseDNSSD gets a plain reference; the shared pointer held here keeps the queue alive until
  // it returns.
  browseDNSSD(*resChan, site, **resolver);
}

}  // namespace discovery
