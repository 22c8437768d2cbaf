// The discovery run: which servers to ask, asking them all at once, and
// collecting their printer lists under repeated quiet periods.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "candidates/default_server.h"
#include "candidates/dnssd_discovery.h"
#include "candidates/mdns_discovery.h"
#include "printer_request/printer_queue.h"
#include "program/environment.h"
#include "util/clock.h"

namespace discovery {

// The product's quiet period of the collector.
inline constexpr std::chrono::milliseconds collectorPeriod{10000};
// The longest a collection lasts, whatever keeps arriving: a host that
// announces a new server every few seconds would otherwise stretch it as
// long as it chose, while the caller waits.
inline constexpr std::chrono::milliseconds collectionBound{60000};

// How sendRequests starts its tasks; tests record the calls instead.
struct TaskLauncher {
  std::function<void(const std::string& host, std::shared_ptr<PrinterQueue> printersCh)>
      getListFromServer;
  std::function<void(std::shared_ptr<HostQueue> mdnsHostCh,
                     std::shared_ptr<PrinterQueue> printersCh, std::shared_ptr<AskedHosts> asked)>
      queryMDNSServers;
  std::function<void(std::shared_ptr<HostQueue> mdnsHostCh)> findHostsFromMDNS;
  std::function<void(std::shared_ptr<PrinterQueue> printersCh, std::shared_ptr<AskedHosts> asked,
                     std::vector<std::string> searchDomains)>
      findHostsFromDNSSD;
};

// Starts every task through the environment's task starter.
TaskLauncher taskLauncher(EnvironmentPtr env);

// Starts all fan-out tasks and returns at once: the environment's
// "hardcodedServer" alone, or every candidate under its search domains.
void sendRequests(const Environment& env, std::shared_ptr<PrinterQueue> defaultServerPrintersCh,
                  std::shared_ptr<PrinterQueue> printersCh, const TaskLauncher& launch);

// The printers of the run's tiers: the known-server list's when
// "dnsFreeServer" is set and it gives any, else the fan-out's; empty when no
// server answered with one. Logs the IP configuration first.
PrinterList discoverPrinters(EnvironmentPtr env);

// Waits for lists and decides when to stop: after a quiet period following
// a list, three quiet periods with nothing, or collectionBound after it
// began, whichever comes first, the periods timed by `clock`.
// `defaultServerPrintersCh` may be null: a queue that never delivers.
PrinterList collectAllPrinters(std::shared_ptr<PrinterQueue> defaultServerPrintersCh,
                               std::shared_ptr<PrinterQueue> printersCh, const util::Clock& clock);

}  // namespace discovery
