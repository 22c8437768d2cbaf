/*
 * Walks an instance's SRV targets in order, moving on only once the current target's request is
 * over without a list. Each target is claimed first: the task that gets the Report sends the
 * request, and any other task waits on the same outcome, so both act on one result.
 */
#include "printer_request/instance_request.h"

#include "printer_request/printer_list.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

// Asks `host` unless the run asks it already, and tells whether that
// request gave a list once it is over.
bool askTarget(const Environment& env, const std::string& host, const std::string& source,
               std::shared_ptr<PrinterQueue> printersCh, AskedHosts& asked) {
  auto claim = asked.claim(host, source);
  if (!claim.report) {
    zklog::Devf("already asked {} for printers in this run", util::quoted(host));
    return claim.outcome->wait();
  }
  zklog::Devf("getting printers from {}, discovered from mdns ", util::quoted(host));
  // The Report is moved, not copied: a copy kept here would hold the outcome open, and the wait
  // below would never return. If the host text is refused, the Report is released with the call
  // and the wait gives false at once.
  auto started = getListFromServer(env, host, std::move(printersCh), FirstExchange::callingTask,
                                   nullptr, std::move(claim.report));
  if (!started)
    zklog::Devf("failed to ask {} for printers: {}", util::quoted(host), started.error());
  return claim.outcome->wait();
}

}  // namespace

void getListFromTargets(const Environment& env, const std::string& instance,
                        const std::vector<std::string>& hostTexts, const std::string& source,
                        std::shared_ptr<PrinterQueue> printersCh, AskedHosts& asked) {
  for (size_t i = 0; i < hostTexts.size(); ++i) {
    if (i > 0) {
      zklog::Devf("no printers from {} for DNS-SD instance {}, asking its next SRV target {}",
                  util::quoted(hostTexts[i - 1]), util::quoted(instance),
                  util::quoted(hostTexts[i]));
    }
    if (askTarget(env, hostTexts[i], source, printersCh, asked)) return;
  }
}

}  // namespace discovery
