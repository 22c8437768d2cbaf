#include "printer_request/asked_hosts.h"

namespace discovery {

AskedHosts::Claim AskedHosts::claim(const std::string& host, const std::string& source) {
  // Made before the lock: the map only keeps the outcome.
  auto [outcome, report] = RequestOutcome::start();
  std::lock_guard lock(mu_);
  if (auto* earlier = asked_.use(host)) return Claim{*earlier, nullptr};
  asked_.add(host, source, outcome);
  return Claim{std::move(outcome), std::move(report)};
}

}  // namespace discovery
