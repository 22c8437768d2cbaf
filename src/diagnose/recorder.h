// What the diagnosis hears of a run as it goes: the exchanges of its
// clients, the questions of its DNS-SD browse and their answers, the mDNS
// entries it took or left out, the proxy decision. Everything comes in on
// the run's tasks at once, so every member takes the one lock; the report
// is built when the run is over.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diagnose/report.h"
#include "program/run_observer.h"

namespace diagnose {

// The options a candidate's origin is read against.
struct RunSettings {
  std::string hardcodedServer;
  std::string dnsFreeServer;
  std::vector<std::string> searchDomains;
};

class Recorder final : public discovery::RunObserver {
 public:
  void mdnsCandidate(const mdns::ServiceEntry& entry, const std::string& hostText) override;
  void mdnsLeftOut(const mdns::ServiceEntry& entry, const std::string& why) override;

  // One exchange with `host` (name:port, as the request named it) ended.
  void exchangeEnded(const std::string& host, Exchange exchange);
  // The known-server list named these hosts.
  void knownServers(const std::vector<std::string>& hosts);
  // One DNS-SD question ended; its SRV records name candidates.
  void dnsQuestion(DnsQuestion question, const std::vector<std::string>& srvTargets,
                   const std::string& instance);
  // What the proxied client is: its proxy, or why there is none.
  void proxyDecision(std::string text);

  // Exchanges that ended so far, and those that gave printers (the
  // progress line).
  std::pair<std::size_t, std::size_t> progress();

  // The report of the run, once it is over: `printers` in its result,
  // `elapsed` its time.
  Report report(const RunSettings& settings, std::size_t printers,
                std::chrono::milliseconds elapsed);

 private:
  // How the run came to ask `host`, and where that puts it in the report.
  std::pair<int, std::string> foundBy(const std::string& host, const RunSettings& settings) const;
  // Marks a numbered name with its number and domain.
  static void numbered(const std::string& host, const RunSettings& settings, Candidate& candidate);

  std::mutex mu_;
  std::map<std::string, Candidate> candidates_;     // by host text
  std::map<std::string, std::string> mdnsOrigins_;  // host text -> how mDNS found it
  std::map<std::string, std::vector<std::string>> mdnsAddresses_;
  std::map<std::string, std::string> dnssdOrigins_;  // host text -> how DNS-SD found it
  std::set<std::string> knownHosts_;
  std::vector<LeftOut> leftOut_;
  std::vector<DnsQuestion> questions_;
  std::string proxy_ = "not asked";
  std::size_t exchangesEnded_ = 0, exchangesWithPrinters_ = 0;
};

}  // namespace diagnose
