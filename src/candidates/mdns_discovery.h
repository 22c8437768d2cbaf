// Print servers that announce themselves by multicast DNS: the browser's
// entries become host texts ("name:port") and each host text a printer-list
// request. Every task here runs until the process ends; no queue is closed.
//
// Anyone on the link can announce hosts without end, so at most
// kMaxMDNSRequests of these requests run at once, and the hosts announced by
// one host (one source address) take at most kMaxMDNSRequestsPerSource of
// those places: whatever one host announces, a server announced by another
// is asked at once. Host texts wait on the mDNS host queue, which keeps each
// announcing host's share too and drops that host's oldest first; nothing
// here ever holds up the browser.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/lookup.h"
#include "mdns/browser.h"
#include "printer_request/asked_hosts.h"
#include "printer_request/printer_queue.h"
#include "program/environment.h"
#include "util/fair_queue.h"
#include "util/queue.h"

namespace discovery {

// How many host texts of one announcing host, and of all, may wait.
inline constexpr size_t kMaxWaitingHostsPerSource = 8;
inline constexpr size_t kMaxWaitingHosts = 64;

// Host texts found by mDNS, by the address of the host that announced
// them, waiting for queryMDNSServers.
class HostQueue : public util::FairQueue<std::string> {
 public:
  HostQueue() : util::FairQueue<std::string>(kMaxWaitingHostsPerSource, kMaxWaitingHosts) {}
};

// Creates the browser from the environment's parts, over all interfaces,
// starts the entry task on a new entry queue and sends the one query;
// returns while the browser goes on. From then on the browser answers the
// run's ".local" lookups (Environment::runBrowser).
void findHostsFromMDNS(EnvironmentPtr env, std::shared_ptr<HostQueue> resChan);

// Logs at DEV level how many mDNS responses the run's browser did not
// believe, by reason (mdns/origin.h); nothing when the run made none. A run
// calls it once, when its collection ends.
void reportMDNSDistrust(const Environment& env);

// The entry task: puts a host text on `resChan` for every entry of the
// served type with a port whose host text names a host (isHostName of the
// host name, when the text is not the entry's IPv4 address). Never returns;
// after a failure it pauses by `clock`. `observer`, when given, hears of
// every entry taken or left out.
void forwardMDNSHosts(std::shared_ptr<mdns::EntryQueue> entries, std::shared_ptr<HostQueue> resChan,
                      const util::Clock& clock, RunObserver* observer = nullptr);

// How many requests for mDNS hosts run at once. A request holds up to four
// threads (the direct and the proxied exchange and a name lookup for each)
// for up to its 30-s limit; 16 keeps that to 64 threads whatever the link
// announces, half of a run's budget of 128, while the handful of real
// servers on a network, which answer in milliseconds, hardly ever wait.
inline constexpr size_t kMaxMDNSRequests = 16;
// How many of them the hosts announced by one host may hold: a host that
// announces servers which never answer keeps 12 places free for the others.
inline constexpr size_t kMaxMDNSRequestsPerSource = 4;

// Starts getListFromServer for every host text taken from `mdnsHostCh`, the
// announcing hosts in turn, taking one only while fewer than `maxRequests`
// of the requests it started are still at work (proxied exchanges
// included), and fewer than `maxPerSource` of its announcing host's. A host
// text asked already in this run, by these requests or DNS-SD's (`asked`),
// is passed over. Never returns.
void queryMDNSServers(EnvironmentPtr env, std::shared_ptr<HostQueue> mdnsHostCh,
                      std::shared_ptr<PrinterQueue> printersCh, std::shared_ptr<AskedHosts> asked,
                      size_t maxRequests = kMaxMDNSRequests,
                      size_t maxPerSource = kMaxMDNSRequestsPerSource);

// "address:port" with the entry's IPv4 address when it has one, otherwise
// "host:port" with the host name as delivered (final dot kept).
std::string mdnsHostText(const mdns::ServiceEntry& entry);

// The entry with type and field names and quoted texts, for "%#v".
std::string entrySourceForm(const mdns::ServiceEntry& entry);
// The entry with field names, for "%+v".
std::string entryFieldForm(const mdns::ServiceEntry& entry);

}  // namespace discovery
