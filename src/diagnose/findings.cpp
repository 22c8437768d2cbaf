/*
 * Tests a report against a series of conditions and adds one sentence for each that holds, so
 * several can appear together and an unremarkable run gives an empty list. The order of the checks
 * is the order of the output. Apart from the mDNS totals, everything is read from the report,
 * which must be complete by then.
 */
#include "diagnose/findings.h"

#include <algorithm>

namespace diagnose {

namespace {

bool anyExchange(const Report& report, auto&& is) {
  return std::any_of(report.candidates.begin(), report.candidates.end(), [&](const Candidate& c) {
    return std::any_of(c.exchanges.begin(), c.exchanges.end(), is);
  });
}

bool everyExchange(const Report& report, auto&& is) {
  // Without `any`, a run that asked no server would be told that every server refused.
  bool any = false;
  for (const auto& c : report.candidates) {
    for (const auto& e : c.exchanges) {
      if (!is(e)) return false;
      any = true;
    }
  }
  return any;
}

}  // namespace

std::vector<std::string> findings(const Report& report, const MdnsSeen& mdns) {
  std::vector<std::string> out;
  if (mdns.browserStarted && mdns.datagramsHeard == 0)
    out.push_back(
        "no mDNS datagram was heard on any link during the run: is UDP port 5353 blocked by a "
        "firewall?");
  if (!mdns.browserStarted) out.push_back("the mDNS browse could not start: see the log");
  if (report.searchDomains.empty())
    out.push_back(
        "the workstation has no DNS search domain: only rooted names, localhost, "
        "mDNS and a known-server list can find a server");
  const auto failed = [](const DnsQuestion& q) { return q.failed; };
  // std::all_of is true for an empty list, so the check for at least one question has to come
  // first.
  if (!report.dnsQuestions.empty() &&
      std::all_of(report.dnsQuestions.begin(), report.dnsQuestions.end(), failed))
    out.push_back("the name server failed every DNS-SD question: check the resolver's servers");
  // This is the exact text the resolver wrapper writes for an answer without records; rewording it
  // there would silence the finding.
  const auto empty = [](const DnsQuestion& q) { return !q.failed && q.answer == "no records"; };
  if (!report.dnsQuestions.empty() &&
      std::all_of(report.dnsQuestions.begin(), report.dnsQuestions.end(), empty))
    out.push_back(
        "the name server has no DNS-SD records under the search domains: the site "
        "publishes no print server there");
  const auto refused = [](const Exchange& e) { return e.outcome == Outcome::refused; };
  // A single timeout among the refusals drops this finding, while the broader one below can still
  // hold. If all refused, both appear.
  if (everyExchange(report, refused))
    out.push_back("every server asked refused the connection: is the print service running?");
  const auto answered = [](const Exchange& e) { return e.outcome == Outcome::printers; };
  if (!report.candidates.empty() && !anyExchange(report, answered))
    out.push_back("no server answered with printers");
  return out;
}

}  // namespace diagnose
