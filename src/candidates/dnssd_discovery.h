// Print servers published in the site's DNS (DNS-SD, RFC 6763): each
// instance of the service found under the search domains, and under the
// browse domains that the DNS names for them and for the local subnets, is
// asked for its printers as soon as its SRV and TXT answers are in: its SRV
// targets in turn, each as a host text "name:port" (instance_request.h).
//
// The requests have places of their own, one for every instance the browse
// may take, so an instance never waits behind another, however long the
// servers before it take to answer. They share the run's memory of asked
// host texts with the mDNS requests, so a server is asked once whoever
// published or announced it.
//
// The browse itself (src/dnssd) is bounded in domains, instances, questions
// and time, and ends within the collector's first quiet period; this task
// ends with it, while its requests go on in tasks of their own.
// docs/dns-sd.md has the records a site publishes and the log lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dnssd/browse.h"
#include "dnssd/resolver.h"
#include "printer_request/asked_hosts.h"
#include "printer_request/printer_queue.h"
#include "program/environment.h"

namespace discovery {

// The service type browsed in the DNS, as by mDNS.
inline constexpr const char* kDNSSDServiceType = "_vantrels._tcp";

// How many DNS-SD requests run at once: as many as the browse takes
// instances in all, so none waits for a place. A request asks one target at
// a time and holds up to four threads (the direct and the proxied exchange
// and a name lookup for each) for up to its 30-s limit per target: 32 keep
// a browse to 128 threads, as many as the known-server tier may hold, and
// are far beyond the servers a real site publishes.
inline constexpr size_t kMaxDNSSDRequests = dnssd::Limits{}.instances;

// Browses the site's DNS under `searchDomains` and the local IPv4 subnets
// with the environment's resolver, and asks every usable instance for its
// printers onto `printersCh`, its host texts claimed in `asked`.
void findHostsFromDNSSD(EnvironmentPtr env, std::shared_ptr<PrinterQueue> printersCh,
                        std::shared_ptr<AskedHosts> asked, std::vector<std::string> searchDomains);

// The same with the site, the resolver, the limits and the number of
// request places given (tests); the browse is timed by the environment's
// clock.
void browseDNSSD(const EnvironmentPtr& env, std::shared_ptr<PrinterQueue> printersCh,
                 std::shared_ptr<AskedHosts> asked, const dnssd::Site& site,
                 dnssd::Resolver& resolver, const dnssd::Limits& limits = {},
                 size_t maxRequests = kMaxDNSSDRequests);

// "host:port": the SRV target as delivered (final dot kept) and its port.
std::string dnssdHostText(const dnssd::SrvTarget& target);

// The instance with type and field names and quoted texts, for "%#v".
std::string instanceSourceForm(const dnssd::ServiceInstance& instance);
// The instance with field names, for "%+v".
std::string instanceFieldForm(const dnssd::ServiceInstance& instance);

}  // namespace discovery
