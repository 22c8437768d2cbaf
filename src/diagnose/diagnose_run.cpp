/*
 * Runs one discovery with a recorder listening and turns what was heard into a report. The
 * settings are copied out of the environment first, then the environment is wrapped and handed to
 * the run. Once the run returns, the recorder builds the report, the mDNS links are added to it,
 * and the findings are drawn from the result last.
 */
#include "diagnose/diagnose_run.h"

#include <chrono>

#include "diagnose/findings.h"
#include "diagnose/observed_environment.h"
#include "discovery/list_printers.h"

namespace diagnose {

namespace {

Link linkOf(const mdns::LinkReport& r) {
  Link link;
  // The text renderer compares against this exact "(unknown)" to hide the row when nothing was
  // heard, so both places must change together.
  link.name = r.index == 0 ? "(unknown)" : r.name;
  link.family = r.family == mdns::Family::IPv4 ? "IPv4" : "IPv6";
  link.up = r.up;
  link.multicast = r.multicast;
  link.joined = r.joined;
  link.joinError = r.joinError;
  const mdns::LinkCounters& c = r.counters;
  link.queriesSent = c.queriesSent;
  link.datagramsHeard = c.datagramsReceived;
  link.responsesBelieved = c.responsesBelieved;
  link.droppedOffLink = c.notBelieved.total();
  link.droppedMalformed = c.undecodable;
  link.droppedQueries = c.queries;
  link.droppedOverShare = c.overShare;
  return link;
}

}  // namespace

Report diagnoseRun(discovery::Environment base,
                   const std::function<void(std::shared_ptr<Recorder>)>& started) {
  auto recorder = std::make_shared<Recorder>();
  // The settings must be read before `base` is moved into the wrapper below.
  RunSettings settings{base.options.hardcodedServer, base.options.dnsFreeServer, {}};
  if (settings.hardcodedServer.empty() && base.getSearchDomains)
    settings.searchDomains = base.getSearchDomains();
  auto env = std::make_shared<const discovery::Environment>(
      observedEnvironment(std::move(base), recorder));
  if (started) started(recorder);

  const auto start = env->clock->now();
  const discovery::PrinterList printers = discovery::discoverPrinters(env);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(env->clock->now() - start);

  Report report = recorder->report(settings, printers.size(), elapsed);
  MdnsSeen mdns;
  // Without a browser, `browserStarted` stays false, which lets the findings tell a browse that
  // never started from one that heard nothing.
  if (const auto browser = env->runBrowser->get()) {
    mdns.browserStarted = true;
    for (const auto& link : browser->linkReports()) {
      mdns.datagramsHeard += link.counters.datagramsReceived;
      report.links.push_back(linkOf(link));
    }
  }
  report.findings = findings(report, mdns);
  return report;
}

}  // namespace diagnose
