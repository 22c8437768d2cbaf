// The user's proxy auto-configuration script on Linux: fetched once per
// run, compiled once in its worker process (proxy_script/script_worker.h),
// then asked for every URL, with the host's name lookups and addresses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osutils/proxy.h"
#include "proxy_script/script_worker.h"
#include "proxy_script/worker_protocol.h"
#include "util/expected.h"

namespace osutils {

// Fetching the script: the limit that each of WinHTTP's steps has on
// Windows, here over the whole fetch, and a size limit.
inline constexpr std::chrono::seconds scriptFetchTime{10};
inline constexpr std::size_t maxScriptBytes = 1u << 20;
static_assert(maxScriptBytes <= proxy_script::maxScriptBytes);
// Running it, name lookups included: compiling and the first question, or
// one later question, waiting for its turn included.
inline constexpr std::chrono::seconds scriptRunTime{10};

// The text of the script at `url`: http:// and https:// (the server's
// certificate not verified), never through a proxy; file:// (of this host)
// read directly. Fails for another scheme, a status other than 200, a text
// longer than `maxBytes`, or when `deadline` passes.
util::Expected<std::string> fetchProxyScript(const std::string& url,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::size_t maxBytes = maxScriptBytes);

// The host's own addresses for myIpAddress and myIpAddressEx: those of the
// interfaces that are up and not loopback, IPv4 first, then IPv6 except
// link-local ones.
std::vector<std::string> hostAddresses();

// The script of one URL for a whole run. Many tasks ask at once: the first
// fetches the script while the others wait for it, each no longer than its
// own fetch time; then they take turns with the one worker, each within its
// own run time from the moment the script was there. A fetch that failed,
// or a worker that failed to start or ended, fails every later question
// alike: the script is fetched once and its worker started once.
class ProxyScript {
 public:
  struct Settings {
    std::string workerProgram = proxy_script::scriptWorkerProgram();
    std::chrono::milliseconds fetchTime = scriptFetchTime;
    std::chrono::milliseconds runTime = scriptRunTime;
    // The system's name lookups and the host's addresses when empty.
    proxy_script::ScriptHost host;
  };

  ProxyScript(std::string url, Settings settings);
  ~ProxyScript();

  const std::string& url() const { return url_; }

  // FindProxyForURL's answer for `url` and `host`; what the script hands to
  // alert() meanwhile goes to `alert`, and the system's lookups of its
  // ".local" names (when Settings::host has none of its own) ask
  // `localNames` too.
  util::Expected<std::string> findProxyForURL(std::string_view url, std::string_view host,
                                              const scriptAlert& alert,
                                              const http::MulticastDnsLookup& localNames = {});

  // The worker's process id; 0 before it was started, or while a question
  // is under way (tests).
  pid_t workerPid();

 private:
  // The fetched text, or the fetch's error, once someone fetched it by
  // `deadline`; it stays for the run.
  const util::Expected<std::string>* text(std::chrono::steady_clock::time_point deadline);

  const std::string url_;
  Settings settings_;

  std::mutex mu_;
  std::condition_variable fetchDone_, turnFree_;
  bool fetching_ = false;
  std::optional<util::Expected<std::string>> fetched_;
  bool workerBusy_ = false;  // a caller is talking to the worker
  std::unique_ptr<proxy_script::ScriptWorker> worker_;
  std::optional<util::Error> startFailure_;
  // The ".local" lookup of the question under way, set by the caller whose
  // turn it is: the worker asks for names only during a question.
  http::MulticastDnsLookup questionLocalNames_;
};

// The run's script for `autoConfigURL`, made on first use and kept for the
// process; a different URL replaces it.
std::shared_ptr<ProxyScript> proxyScriptFor(const std::string& autoConfigURL);

}  // namespace osutils
