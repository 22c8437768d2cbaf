// Print servers published in the site's DNS (DNS-SD, RFC 6763): each
// instance of the service found under the search domains, and under the
// browse domains that the DNS names for them and for the local subnets,
// becomes a host text ("name:port", the SRV target as delivered) on the
// mDNS host queue, keyed by its browse domain. queryMDNSServers then asks it
// like an announced host, and browse domains share the request places as
// announcing hosts do.
//
// The browse itself (src/dnssd) is bounded in domains, instances, questions
// and time, and ends within the collector's first quiet period; this task
// ends once its hosts are queued. docs/dns-sd.md has the records a site
// publishes and the log lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discovery/mdns_discovery.h"
#include "dnssd/browse.h"
#include "dnssd/resolver.h"

namespace discovery {

// The service type browsed in the DNS, as by mDNS.
inline constexpr const char* kDNSSDServiceType = "_vantrels._tcp";

// How long a host text that the host queue could not keep yet is offered
// again, at what pace: a domain's texts beyond its share of the queue wait
// here rather than be dropped.
inline constexpr std::chrono::milliseconds kDNSSDQueuePause{250};
inline constexpr std::chrono::milliseconds kDNSSDQueueTime{60000};

// Browses the site's DNS under `searchDomains` and the local IPv4 subnets
// with the system's resolver, and queues a host text on `resChan` for every
// usable instance.
void findHostsFromDNSSD(std::shared_ptr<HostQueue> resChan, std::vector<std::string> searchDomains);

// The same with the site, the resolver and the limits given (tests).
void browseDNSSD(HostQueue& resChan, const dnssd::Site& site, dnssd::Resolver& resolver,
                 const dnssd::Limits& limits = {},
                 std::chrono::milliseconds queuePause = kDNSSDQueuePause,
                 std::chrono::milliseconds queueTime = kDNSSDQueueTime);

// "host:port": the SRV target as delivered (final dot kept) and its port.
std::string dnssdHostText(const dnssd::ServiceInstance& instance);

// The instance with type and field names and quoted texts, for "%#v".
std::string instanceSourceForm(const dnssd::ServiceInstance& instance);
// The instance with field names, for "%+v".
std::string instanceFieldForm(const dnssd::ServiceInstance& instance);

}  // namespace discovery
