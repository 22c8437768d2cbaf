/*
 * Builds the environment of a real run and holds the slot through which HTTP clients reach the
 * run's mDNS browser. The slot starts empty and is filled later by set(), under a mutex because
 * clients may read it from other tasks.
 */
#include "program/environment.h"

#include "util/tasks.h"

namespace discovery {

void RunBrowser::set(std::shared_ptr<mdns::Browser> browser) {
  std::lock_guard lock(mu_);
  browser_ = std::move(browser);
}

std::shared_ptr<mdns::Browser> RunBrowser::get() const {
  std::lock_guard lock(mu_);
  return browser_;
}

http::MulticastDnsLookup RunBrowser::lookup() const {
  // The clients may outlive the run's environment by a moment: they hold
  // what they use.
  return [self = shared_from_this()](std::string_view name,
                                     std::chrono::steady_clock::time_point until,
                                     bool ask) -> util::Expected<std::vector<netif::IpAddress>> {
    // Fetched on each lookup, so a client made before set() still finds the browser. The copy also
    // keeps the browser alive during the lookup, without holding the mutex.
    auto browser = self->get();
    if (!browser) return util::fail(util::Error::New("no multicast DNS browser"));
    return browser->lookupHost(name, until, ask);
  };
}

Environment systemEnvironment(DiscoveryOptions options) {
  Environment env;
  env.options = std::move(options);
  // Must come before the client factories: lookup() calls shared_from_this(), which needs an
  // owning shared_ptr.
  env.runBrowser = std::make_shared<RunBrowser>();
  env.readRegistryValue = network::getRegistryValue;
  // Captures a copy of the reader, so replacing env.readRegistryValue afterwards does not change
  // this function.
  env.getSearchDomains = [read = env.readRegistryValue] {
    return network::GetSearchDomainsFromInterfaces(read);
  };
  env.httpClientWithoutProxy = [lookup = env.runBrowser->lookup()] {
    return getHTTPClientWithoutProxy(lookup);
  };
  env.httpClientWithProxy = [lookup = env.runBrowser->lookup()] {
    return getHTTPClientWithProxy(lookup);
  };
  env.clock = util::steadyClock();
  env.startTask = util::startTask;
  env.makeResolver = [clock = env.clock] { return dnssd::makeSystemResolver(clock); };
  env.browserParts = [] { return mdns::BrowserParts{}; };
  return env;
}

}  // namespace discovery
