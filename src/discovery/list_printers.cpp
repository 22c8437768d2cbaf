// The listPrinters command.
//
// Tiers: the known-server list when "dnsFreeServer" is set; then the fan-out
// (the hard-coded server alone, or every default name, numbered name, the
// local host, every mDNS host and every server published in the DNS at once); then "server not
// found".
//
// The collector waits on two queues and a timer that is started afresh every
// turn: a list from a default name settles the run at once, lists on the
// general queue are appended until a whole period passes without one, and
// three empty periods in a row end the wait. A bound of its own (60 s) ends
// it too, whatever keeps arriving, with what was collected by then. Nothing
// it started is ever stopped or waited for: request tasks may still be
// resolving, sending or blocked on a full queue when the command returns,
// and the process ends with them (see main.cpp). They hold the queues by shared_ptr, and only the
// command's own thread ever touches the output file.
#include "discovery/list_printers.h"

#include <fmt/format.h>

#include <algorithm>

#include "candidates/dnssd_discovery.h"
#include "candidates/known_servers.h"
#include "candidates/mdns_discovery.h"
#include "discovery/ip_config_log.h"
#include "discovery/printer_file.h"
#include "printer_request/printer_list.h"
#include "program/commands.h"
#include "program/errors.h"
#include "util/render.h"
#include "util/tasks.h"
#include "zklog/zklog.h"

namespace discovery {

namespace {

// Starts `task` through the environment, reporting what ends it or keeps it
// from starting as a failure of `what`; the run goes on without it.
void startReported(const Environment& env, const char* what, std::function<void()> task) {
  auto started = env.startTask([what, task = std::move(task)] {
    if (auto done = util::runCatching(task); !done) zklog::Errorf("{}: {}", what, done.error());
  });
  if (!started) zklog::Errorf("{}: {}", what, started.error());
}

}  // namespace

TaskLauncher taskLauncher(EnvironmentPtr env) {
  TaskLauncher launch;
  launch.getListFromServer = [env](const std::string& host, std::shared_ptr<PrinterQueue> q) {
    startGetListFromServer(env, host, q);
  };
  launch.queryMDNSServers = [env](std::shared_ptr<HostQueue> hosts, std::shared_ptr<PrinterQueue> q,
                                  std::shared_ptr<AskedHosts> asked) {
    startReported(*env, "failed to start mDNS discovery",
                  [env, hosts, q, asked] { queryMDNSServers(env, hosts, q, asked); });
  };
  launch.findHostsFromMDNS = [env](std::shared_ptr<HostQueue> hosts) {
    startReported(*env, "failed to start mDNS discovery",
                  [env, hosts] { findHostsFromMDNS(env, hosts); });
  };
  launch.findHostsFromDNSSD = [env](std::shared_ptr<PrinterQueue> q,
                                    std::shared_ptr<AskedHosts> asked,
                                    std::vector<std::string> domains) {
    startReported(*env, "failed to start DNS-SD discovery",
                  [env, q, asked, domains = std::move(domains)]() mutable {
                    findHostsFromDNSSD(env, q, asked, std::move(domains));
                  });
  };
  return launch;
}

void sendRequests(const Environment& env, std::shared_ptr<PrinterQueue> defaultServerPrintersCh,
                  std::shared_ptr<PrinterQueue> printersCh, const TaskLauncher& launch) {
  const std::string& hardcodedServer = env.options.hardcodedServer;
  if (!hardcodedServer.empty()) {
    zklog::Devf("Hardcoded server name is set to {}. will only send request to it",
                util::quoted(hardcodedServer));
    launch.getListFromServer(hardcodedServer, defaultServerPrintersCh);
    return;
  }

  auto mdnsHostCh = std::make_shared<HostQueue>();
  // mDNS and DNS-SD ask each server once between them.
  auto asked = std::make_shared<AskedHosts>();
  launch.queryMDNSServers(mdnsHostCh, printersCh, asked);

  // Every search domain, then the empty suffix, which gives rooted names.
  std::vector<std::string> suffixes = env.getSearchDomains();
  suffixes.emplace_back();

  for (const auto& suffix : suffixes) {
    launch.getListFromServer(fmt::format("{}.{}:{}", defaultServerName, suffix, defaultServerPort),
                             defaultServerPrintersCh);
  }

  launch.findHostsFromMDNS(mdnsHostCh);
  // Servers published in the DNS under the search domains (not the empty suffix).
  launch.findHostsFromDNSSD(printersCh, asked,
                            std::vector<std::string>(suffixes.begin(), suffixes.end() - 1));

  for (const auto& suffix : suffixes) {
    for (int i = 1; i <= 20; ++i) {
      launch.getListFromServer(
          fmt::format("{}-{}.{}:{}", defaultServerName, i, suffix, defaultServerPort), printersCh);
    }
  }

  launch.getListFromServer(fmt::format("localhost:{}", defaultServerPort), printersCh);
}

PrinterList collectAllPrinters(std::shared_ptr<PrinterQueue> defaultServerPrintersCh,
                               std::shared_ptr<PrinterQueue> printersCh, const util::Clock& clock) {
  auto signal = std::make_shared<util::Signal>();
  if (defaultServerPrintersCh) defaultServerPrintersCh->notifyOnPut(signal);
  printersCh->notifyOnPut(signal);

  const auto started = clock.now();
  const auto end = started + collectionBound;
  PrinterList printersJSON;
  int timeoutCount = 0;
  for (;;) {
    if (clock.now() >= end) {
      // Lists kept coming: what was collected is the result.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
      zklog::Supportf("Found {} printers after {} seconds. Will stop searching now",
                      printersJSON.size(), seconds.count());
      return printersJSON;
    }
    const auto deadline = std::min(clock.now() + collectorPeriod, end);
    for (;;) {
      // Read the generation first so a put between the tries and the wait
      // is not missed.
      const uint64_t seen = signal->generation();
      if (defaultServerPrintersCh) {
        if (auto list = defaultServerPrintersCh->tryTake()) {
          zklog::Devf("got printers from default server. will not look for more");
          return std::move(*list);
        }
      }
      if (auto list = printersCh->tryTake()) {
        printersJSON.insert(printersJSON.end(), list->begin(), list->end());
        break;  // next turn, with a fresh timer
      }
      if (!signal->waitForChange(seen, clock, deadline) && clock.now() >= deadline) {
        if (deadline == end) break;  // the bound, not a quiet period
        if (timeoutCount == 2) {
          zklog::Devf("stopping after 30 second wait for all servers to repsond");
          return printersJSON;
        }
        const int seconds = 10 * timeoutCount + 10;
        if (!printersJSON.empty()) {
          zklog::Supportf("Found {} printers after {} seconds. Will stop searching now",
                          printersJSON.size(), seconds);
          return printersJSON;
        }
        zklog::Supportf("Didn't find any printers after {} seconds, will wait more", seconds);
        ++timeoutCount;
        break;
      }
    }
  }
}

PrinterList discoverPrinters(EnvironmentPtr env) {
  const util::Clock& clock = *env->clock;
  logIPConfig();

  auto defaultServerPrintersCh = std::make_shared<PrinterQueue>(0);
  auto printersCh = std::make_shared<PrinterQueue>(20);

  const std::string& dnsFreeServer = env->options.dnsFreeServer;
  zklog::Supportf("dnsFreeServer: {}", zklog::verbatim(dnsFreeServer));
  if (!dnsFreeServer.empty()) {
    getPrinterListFromKnownServers(env, printersCh);
    PrinterList printers = collectAllPrinters(nullptr, printersCh, clock);
    if (!printers.empty()) return printers;
    zklog::Supportf("Failed to get printers from known list of servers");
  }

  sendRequests(*env, defaultServerPrintersCh, printersCh, taskLauncher(env));
  PrinterList printers = collectAllPrinters(defaultServerPrintersCh, printersCh, clock);
  reportMDNSDistrust(*env);
  return printers;
}

util::Status ListPrinters(EnvironmentPtr env, const std::string& outputFileName) {
  PrinterList printers = discoverPrinters(std::move(env));
  if (!printers.empty()) return writePrinterListIntoFile(printers, outputFileName);

  zklog::Errorf("Could not find a working server");
  return util::fail(ErrServerNotFound);
}

}  // namespace discovery
