// Print servers that announce themselves by multicast DNS: the browser's
// entries become host texts ("name:port") and each host text a printer-list
// request. Every task here runs until the process ends; no queue is closed.
#pragma once

#include <memory>
#include <string>

#include "discovery/printer.h"
#include "mdns/browser.h"
#include "util/queue.h"

namespace discovery {

// Host texts found by mDNS, waiting for queryMDNSServers.
using HostQueue = util::Queue<std::string>;

// Creates the browser over all interfaces, starts the entry task on a new
// entry queue and sends the one query; returns while the browser goes on.
void findHostsFromMDNS(std::shared_ptr<HostQueue> resChan);

// The entry task: puts a host text on `resChan` for every entry of the
// served type with a port. Never returns.
void forwardMDNSHosts(std::shared_ptr<mdns::EntryQueue> entries,
                      std::shared_ptr<HostQueue> resChan);

// Starts getListFromServer for every host text taken from `mdnsHostCh`.
// Never returns.
void queryMDNSServers(std::shared_ptr<HostQueue> mdnsHostCh,
                      std::shared_ptr<PrinterQueue> printersCh);

// "address:port" with the entry's IPv4 address when it has one, otherwise
// "host:port" with the host name as delivered (final dot kept).
std::string mdnsHostText(const mdns::ServiceEntry& entry);

// The entry with type and field names and quoted texts, for "%#v".
std::string entrySourceForm(const mdns::ServiceEntry& entry);
// The entry with field names, for "%+v".
std::string entryFieldForm(const mdns::ServiceEntry& entry);

}  // namespace discovery
