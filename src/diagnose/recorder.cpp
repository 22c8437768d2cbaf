/*
 * Collects what the concurrent tasks of a run report and joins it into one report at the end.
 * While the run lasts the methods only store: exchanges create the candidates, and the notes from
 * mDNS, DNS-SD and the known-server list wait in containers of their own, keyed by host text.
 * report() then looks up each candidate in them through foundBy() and numbered(). A host that was
 * announced but had no exchange thus does not appear as a candidate.
 */
#include "diagnose/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "candidates/default_server.h"
#include "netif/ip_address.h"

namespace diagnose {

namespace {

// The fixed name's host text under `suffix`, and a numbered variant's.
std::string fixedName(const std::string& suffix) {
  // Must equal the request's host text to the letter, since foundBy() compares whole strings. An
  // empty suffix leaves the dot standing right before the colon, which is the rooted form.
  return fmt::format("{}.{}:{}", discovery::defaultServerName, suffix,
                     discovery::defaultServerPort);
}
// Number 3 under "example.org" gives the default name, then "-3.example.org:" and the default
// port, with no zero padding.
std::string numberedName(int number, const std::string& suffix) {
  return fmt::format("{}-{}.{}:{}", discovery::defaultServerName, number, suffix,
                     discovery::defaultServerPort);
}

std::string underDomain(const std::string& suffix) {
  return suffix.empty() ? "rooted" : "under " + suffix;
}

}  // namespace

void Recorder::mdnsCandidate(const mdns::ServiceEntry& entry, const std::string& hostText) {
  // The texts are built before the lock is taken, so that other tasks wait only for the inserts.
  std::vector<std::string> addresses;
  if (entry.addrV4) addresses.push_back(netif::IpAddress::v4(*entry.addrV4).text());
  if (entry.addrV6) addresses.push_back(netif::IpAddress::v6(*entry.addrV6).text());
  const std::string origin =
      fmt::format("mDNS instance \"{}\" announced by {}", entry.name, entry.source);
  std::lock_guard lock(mu_);
  // emplace() keeps the first entry: a later announcement with the same host text changes neither
  // the origin nor the addresses.
  mdnsOrigins_.emplace(hostText, origin);
  mdnsAddresses_.emplace(hostText, std::move(addresses));
}

void Recorder::mdnsLeftOut(const mdns::ServiceEntry& entry, const std::string& why) {
  std::lock_guard lock(mu_);
  // One host's flood of entries must not grow the report without bound.
  if (leftOut_.size() < 64) leftOut_.push_back({entry.name, entry.source, why});
}

void Recorder::exchangeEnded(const std::string& host, Exchange exchange) {
  std::lock_guard lock(mu_);
  // These count exchanges, not servers: a host asked directly and through the proxy adds two.
  ++exchangesEnded_;
  if (exchange.outcome == Outcome::printers) ++exchangesWithPrinters_;
  // The first exchange with a host creates its candidate, so each stored candidate has at least
  // one exchange.
  Candidate& candidate = candidates_[host];
  candidate.host = host;
  candidate.exchanges.push_back(std::move(exchange));
}

void Recorder::knownServers(const std::vector<std::string>& hosts) {
  std::lock_guard lock(mu_);
  knownHosts_.insert(hosts.begin(), hosts.end());
}

void Recorder::dnsQuestion(DnsQuestion question, const std::vector<std::string>& srvTargets,
                           const std::string& instance) {
  std::lock_guard lock(mu_);
  // Origins are noted even when the question list below is full at 256, so candidates from later
  // answers can still be explained. The first instance to name a target wins.
  for (const auto& target : srvTargets)
    dnssdOrigins_.emplace(target, fmt::format("DNS-SD instance \"{}\"", instance));
  if (questions_.size() < 256) questions_.push_back(std::move(question));
}

void Recorder::proxyDecision(std::string text) {
  std::lock_guard lock(mu_);
  proxy_ = std::move(text);
}

std::pair<std::size_t, std::size_t> Recorder::progress() {
  std::lock_guard lock(mu_);
  return {exchangesEnded_, exchangesWithPrinters_};
}

// Returns the first origin that matches, so a host found in several ways is told by the earliest
// one. The caller must hold the lock. With two search domains there are three suffixes: the fixed
// names take ranks 2 to 4, the numbered names 5 to 64, localhost 65, mDNS 66, DNS-SD 67 and
// anything else 68.
std::pair<int, std::string> Recorder::foundBy(const std::string& host,
                                              const RunSettings& settings) const {
  if (!settings.hardcodedServer.empty() && host == settings.hardcodedServer)
    return {0, "the hardcoded server"};
  if (knownHosts_.count(host)) return {1, "the known-server list of " + settings.dnsFreeServer};
  std::vector<std::string> suffixes = settings.searchDomains;
  // The empty suffix at the end stands for the rooted name.
  suffixes.emplace_back();
  // In the run's order: each domain's fixed name, then its numbered names.
  int rank = 2;
  for (const auto& suffix : suffixes) {
    if (host == fixedName(suffix)) return {rank, "fixed name " + underDomain(suffix)};
    ++rank;
  }
  for (const auto& suffix : suffixes) {
    // The rank grows with each name tried, matched or not: number 2 under the second of two
    // domains gets 5 + 20 + 1 = 26. The bound of 20 is repeated in numbered() and has to stay the
    // same there.
    for (int i = 1; i <= 20; ++i, ++rank) {
      if (host == numberedName(i, suffix))
        return {rank, fmt::format("numbered name {} {}", i, underDomain(suffix))};
    }
  }
  if (host == fmt::format("localhost:{}", discovery::defaultServerPort)) return {rank, "localhost"};
  if (auto it = mdnsOrigins_.find(host); it != mdnsOrigins_.end()) return {rank + 1, it->second};
  if (auto it = dnssdOrigins_.find(host); it != dnssdOrigins_.end()) return {rank + 2, it->second};
  return {rank + 3, "asked by the run"};
}

// Leaves the candidate untouched when no numbered name matches. It works apart from foundBy(), so
// a host from the known-server list can carry a number too.
void Recorder::numbered(const std::string& host, const RunSettings& settings,
                        Candidate& candidate) {
  std::vector<std::string> suffixes = settings.searchDomains;
  suffixes.emplace_back();
  for (const auto& suffix : suffixes) {
    for (int i = 1; i <= 20; ++i) {
      if (host == numberedName(i, suffix)) {
        candidate.number = i;
        candidate.numberedUnder = suffix;
        return;
      }
    }
  }
}

Report Recorder::report(const RunSettings& settings, std::size_t printers,
                        std::chrono::milliseconds elapsed) {
  std::lock_guard lock(mu_);
  Report report;
  report.searchDomains = settings.searchDomains;
  // Filled in order of host text, because candidates_ is a sorted map. The stable sort below
  // relies on that for equal ranks, such as two hosts found by mDNS.
  std::vector<std::pair<int, Candidate>> ranked;
  for (auto& [host, candidate] : candidates_) {
    int rank = 0;
    // The rank goes to the local variable, the origin text straight into the stored candidate.
    std::tie(rank, candidate.foundBy) = foundBy(host, settings);
    numbered(host, settings, candidate);
    if (auto it = mdnsAddresses_.find(host); it != mdnsAddresses_.end())
      candidate.addresses = it->second;
    // Counted once per server: one exchange that gave printers is enough, whichever client made
    // it.
    const bool answered =
        std::any_of(candidate.exchanges.begin(), candidate.exchanges.end(),
                    [](const Exchange& e) { return e.outcome == Outcome::printers; });
    ++report.summary.serversAsked;
    if (answered) ++report.summary.serversAnswered;
    // A copy is ranked, so the move into the report below does not empty candidates_.
    ranked.emplace_back(rank, candidate);
  }
  // In the order the run came to them, the host text among equals.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, candidate] : ranked) report.candidates.push_back(std::move(candidate));
  report.leftOut = leftOut_;
  report.dnsQuestions = questions_;
  report.proxy = proxy_;
  report.summary.printers = printers;
  report.summary.seconds = static_cast<double>(elapsed.count()) / 1000.0;
  return report;
}

}  // namespace diagnose
