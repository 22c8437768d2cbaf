// A DNS-SD browse in the site's unicast DNS (RFC 6763): the domains named by
// domain enumeration under each search domain and each local subnet's
// reverse-mapped domain, the service's instances in each browse domain, and
// each instance's SRV and TXT records.
//
// Everything here comes from a name server that anyone able to answer in its
// place may speak for, so the browse is bounded in every way the answers
// could drive it: domains, instances, questions and time (Limits).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnssd/domains.h"
#include "dnssd/resolver.h"
#include "dnssd/srv_order.h"
#include "util/clock.h"

namespace dnssd {

// The bounds of one browse (docs/dns-sd.md has the reasons).
struct Limits {
  // Domains whose b, db and lb._dns-sd._udp names are asked: search domains
  // and subnets together.
  size_t enumerationDomains = 16;
  // Domains whose service instances are asked: the search domains and the
  // browse domains found, together.
  size_t browseDomains = 16;
  // Instances of one browse domain whose records are asked; the others are
  // left out.
  size_t instancesPerDomain = 32;
  // Instances of the whole browse whose records are asked, every domain's
  // together: each becomes a request of its own at once (discovery's
  // kMaxDNSSDRequests), so this bounds how many a zone can start.
  size_t instances = 32;
  // SRV targets kept per instance, in the order they are used; the others
  // are left out.
  size_t targetsPerInstance = 8;
  // Questions of the whole browse.
  size_t queries = 256;
  // Each question's own time.
  std::chrono::milliseconds queryTime{3000};
  // No question is asked, and none waited for, beyond this time after the
  // start: within the collector's first quiet period.
  std::chrono::milliseconds browseTime{8000};
  // Bytes of TXT strings kept for an instance (for the log); the strings
  // beyond are left out.
  size_t textBytes = 1024;
};

// What the browse looks under.
struct Site {
  std::vector<std::string> searchDomains;
  std::vector<Subnet> subnets;
};

// Where an instance is served, from one of its SRV records.
struct SrvTarget {
  std::string host;  // the target's name as its text shows it, final dot kept
  uint16_t port = 0;
};

// One instance of the service found in the DNS.
struct ServiceInstance {
  std::string name;                // the instance's own label, as a name's text shows it
  std::string service;             // the service type browsed, "_vantrels._tcp"
  std::string domain;              // the browse domain with its final dot, "corp.example."
  std::string host;                // the first of `targets`; empty when none
  uint16_t port = 0;               // its port; 0 when none
  std::vector<SrvTarget> targets;  // every usable SRV target in RFC 2782's order, each once
  std::vector<std::string> text;   // the TXT strings, within Limits::textBytes
  uint32_t ttl = 0;                // the SRV record's time to live
};

// What the browse tells as it goes; every member may be left empty.
struct BrowseEvents {
  // A domain is browsed: a search domain (`namedBy` empty), or one named by
  // the domain-enumeration name `namedBy`.
  std::function<void(const std::string& domain, const std::string& namedBy)> browsing;
  // An instance whose SRV records were answered (no targets, host empty and
  // port 0 when none is usable), once its TXT question is over too.
  std::function<void(const ServiceInstance& instance)> found;
  // A question failed (timed out, or the name server could not answer).
  std::function<void(const std::string& name, uint16_t type, const util::Error& error)> failed;
};

// How a browse went, for its closing log line and for tests.
struct BrowseReport {
  size_t queries = 0;         // questions asked
  size_t failed = 0;          // of which failed, timed out included
  size_t timedOut = 0;        // of which timed out
  size_t domainsBrowsed = 0;  // domains whose instances were asked
  size_t instances = 0;       // instances whose records were asked
  size_t leftOut = 0;         // domains, instances, targets and questions over the limits
};

// Browses `serviceType` ("_vantrels._tcp") under `site` and returns when
// every answer is in or the browse's time, read on `clock`, is over.
BrowseReport browseServices(Resolver& resolver, const Site& site, const std::string& serviceType,
                            const BrowseEvents& events, const Limits& limits = {},
                            RandomUpTo random = systemRandom(),
                            const util::Clock& clock = *util::steadyClock());

}  // namespace dnssd
