/*
 * Obtains the proxy auto-configuration script, from a file or over HTTP, and lets many tasks put
 * questions to one worker that runs it. findProxyForURL first gets the script through text(),
 * which fetches it once, then waits for its turn, starts the worker if there is none yet, and asks
 * it. mu_ is released during the fetch and during a question; fetching_ and workerBusy_ mark those
 * spans as taken. The fetch and the question have separate time limits.
 */
#include <algorithm>
#include <cstring>

#include "http/client.h"
#include "http/lookup.h"
#include "http/request.h"
#include "http/url.h"
#include "netif/interfaces.h"
#include "netif/ip_address.h"
#include "osutils/local_file.h"
#include "osutils/pac_script.h"
#include "util/ascii_case.h"
#include "util/render.h"

namespace osutils {
namespace {

using Clock = std::chrono::steady_clock;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         util::equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A file:// URL of this host, read with the same size limit.
util::Expected<std::string> readScriptFile(std::string_view url, std::size_t maxBytes) {
  std::string_view rest = url.substr(std::strlen("file://"));
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash == std::string_view::npos || (!authority.empty() && authority != "localhost"))
    return util::fail(util::Error::New("a file URL of another host: " + util::quoted(url)));
  return readRegularFile(http::percentDecode(rest.substr(slash)), maxBytes);
}

util::Expected<std::string> downloadScript(const std::string& url, Clock::time_point deadline,
                                           std::size_t maxBytes) {
  auto request = http::Request::create(url);
  if (!request) return util::fail(request.error());
  http::ClientSettings settings;
  // At least 1 ms: the cast truncates, so 0.4 ms left would give 0, and a deadline already passed
  // would give a negative timeout.
  settings.timeout =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               std::chrono::milliseconds(1));
  settings.proxy.clear();  // never through a proxy: the script is what names one
  // Only a 200 answer's body is of use, and not past the size limit.
  request->bodyLimit = [maxBytes](int status) -> size_t { return status == 200 ? maxBytes : 0; };
  auto response = http::makeClient(settings)->send(*request);
  if (!response) return util::fail(response.error());
  if (response->statusCode != 200)
    return util::fail(util::Error::New("the server answered " + util::quoted(response->status)));
  // A 200 status does not mean that the body arrived whole; its failure is reported apart from
  // that of send.
  if (response->bodyError) return util::fail(*response->bodyError);
  return std::move(response->body);
}

}  // namespace

util::Expected<std::string> fetchProxyScript(const std::string& url, Clock::time_point deadline,
                                             std::size_t maxBytes) {
  util::Expected<std::string> text = std::string();
  if (startsWithNoCase(url, "file://"))
    text = readScriptFile(url, maxBytes);
  else if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"))
    text = downloadScript(url, deadline, maxBytes);
  else
    text = util::fail(util::Error::New("unsupported scheme"));
  if (!text)
    return util::fail(util::Error::Wrap(
        "cannot fetch the proxy auto-configuration script " + util::quoted(url), text.error()));
  return text;
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> v4, v6;
  auto interfaces = netif::listInterfaces();
  if (!interfaces) return v4;
  for (const auto& iface : *interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& address : iface.addresses) {
      const auto ip = netif::IpAddress::fromBytes(address.ip);
      if (!ip) continue;
      if (ip->family == netif::Family::IPv4)
        v4.push_back(ip->text());
      else if (!ip->isLinkLocal())
        v6.push_back(ip->text());
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

ProxyScript::ProxyScript(std::string url, Settings settings)
    : url_(std::move(url)), settings_(std::move(settings)) {
  // The lambda reads questionLocalNames_ at each lookup, so the one worker, started with this
  // host, uses the local names of the question under way.
  if (!settings_.host.lookupHost)
    settings_.host.lookupHost = [this](std::string_view name, Clock::time_point deadline) {
      return http::lookupHost(name, deadline, questionLocalNames_);
    };
  if (!settings_.host.localAddresses) settings_.host.localAddresses = hostAddresses;
}

ProxyScript::~ProxyScript() = default;

const util::Expected<std::string>* ProxyScript::text(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The first caller fetches; later ones skip to the wait below. The lock is released for the
  // fetch so that they can time out on their own deadlines.
  if (!fetched_ && !fetching_) {
    fetching_ = true;
    lock.unlock();
    auto fetched = fetchProxyScript(url_, deadline);
    lock.lock();
    fetched_ = std::move(fetched);
    fetching_ = false;
    fetchDone_.notify_all();
  }
  // For the caller that fetched, the condition already holds, so it gets its result even if the
  // deadline passed meanwhile.
  if (!fetchDone_.wait_until(lock, deadline, [&] { return fetched_.has_value(); })) return nullptr;
  // The pointer stays valid without the lock: fetched_ is set once and not changed again.
  return &*fetched_;
}

util::Expected<std::string> ProxyScript::findProxyForURL(
    std::string_view url, std::string_view host, const scriptAlert& alert,
    const http::MulticastDnsLookup& localNames) {
  const auto* script = text(Clock::now() + settings_.fetchTime);
  if (script == nullptr)
    return util::fail(
        util::Error::Wrap("cannot fetch the proxy auto-configuration script " + util::quoted(url_),
                          util::Error::New("time limit exceeded while another task fetched it")));
  if (!*script) return util::fail(script->error());

  // One question at a time: the worker answers in turn, and a caller whose
  // time runs out before its turn gives up.
  const auto deadline = Clock::now() + settings_.runTime;
  std::unique_lock lock(mu_);
  if (!turnFree_.wait_until(lock, deadline, [&] { return !workerBusy_; }))
    return util::fail(util::Error::New(
        "the proxy auto-configuration script ran out of time: it was busy with other questions"));
  // The flag, not mu_, reserves worker_, startFailure_ and questionLocalNames_ for this caller's
  // question; the lock can then be released, so that waiting callers can time out.
  workerBusy_ = true;
  questionLocalNames_ = localNames;
  lock.unlock();
  util::Expected<std::string> answer = std::string();
  // True only on the first turn: that turn leaves either a worker or a start failure, and later
  // questions reuse whichever it was.
  if (!worker_ && !startFailure_) {
    auto started = proxy_script::ScriptWorker::start(settings_.workerProgram, **script,
                                                     settings_.host, deadline, alert);
    if (started)
      worker_ = std::move(started).value();
    else
      startFailure_ = started.error();
  }
  if (startFailure_)
    answer = util::fail(*startFailure_);
  else
    answer = worker_->findProxyForURL(url, host, alert, deadline);
  lock.lock();
  workerBusy_ = false;
  // One waiter takes the turn: waking them all at each of 85 questions
  // would cost thousands of wake-ups for nothing.
  turnFree_.notify_one();
  return answer;
}

pid_t ProxyScript::workerPid() {
  const std::lock_guard lock(mu_);
  return worker_ && !workerBusy_ ? worker_->pid() : 0;
}

// Only the making of the object happens under the lock, as the constructor fetches nothing. A
// caller still holding a replaced script keeps it alive through its shared_ptr.
std::shared_ptr<ProxyScript> proxyScriptFor(const std::string& autoConfigURL) {
  static std::mutex mu;
  static std::shared_ptr<ProxyScript> current;
  const std::lock_guard lock(mu);
  if (!current || current->url() != autoConfigURL)
    current = std::make_shared<ProxyScript>(autoConfigURL, ProxyScript::Settings{});
  return current;
}

}  // namespace osutils
