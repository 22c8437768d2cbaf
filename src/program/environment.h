// What a command reaches outside itself: the replaceable operations, the
// options as given, the clock its waits are timed by, how it starts tasks,
// the resolver of its DNS-SD browse and the parts of its mDNS browser. The
// entry builds one (systemEnvironment) and hands it down; nothing a command
// reaches is a process-wide variable, and tests build their own (a manual
// clock, tasks run in place, fakes for the network and the system).
//
// An Environment never changes once a command runs, so tasks read it
// without a lock; they hold it by a shared pointer, since a task may
// outlive the command that started it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_factory/client_factory.h"
#include "dnssd/resolver.h"
#include "http/lookup.h"
#include "mdns/browser.h"
#include "network/search_domains.h"
#include "program/run_observer.h"
#include "util/clock.h"
#include "util/expected.h"
#include "util/tasks.h"

namespace discovery {

// The options of discovery, as the command line gave them.
struct DiscoveryOptions {
  std::string hardcodedServer;  // "hardcodedServer": ask only this server
  std::string dnsFreeServer;    // "dnsFreeServer": the known-server list's server
};

// The browser of a run's mDNS discovery, once it has made one: the run's
// HTTP clients look up ".local" names through it.
class RunBrowser : public std::enable_shared_from_this<RunBrowser> {
 public:
  void set(std::shared_ptr<mdns::Browser> browser);
  std::shared_ptr<mdns::Browser> get() const;

  // The lookup the HTTP clients take in their settings: the addresses heard
  // by the browser, or asked of the link; before there is a browser,
  // nothing was heard and nobody is asked.
  http::MulticastDnsLookup lookup() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<mdns::Browser> browser_;
};

struct Environment {
  // The replaceable operations.
  std::function<std::vector<std::string>()> getSearchDomains;
  network::RegistryValueReader readRegistryValue;
  std::function<ClientPtr()> httpClientWithoutProxy;
  std::function<std::pair<ClientPtr, bool>()> httpClientWithProxy;

  DiscoveryOptions options;
  // What every wait of a command is timed by, and what pauses it.
  std::shared_ptr<const util::Clock> clock;
  util::TaskStarter startTask;
  // The resolver of the DNS-SD browse.
  std::function<util::Expected<std::unique_ptr<dnssd::Resolver>>()> makeResolver;
  // The parts of the mDNS browser: endpoints, interfaces, notices, clock.
  std::function<mdns::BrowserParts()> browserParts;
  // Where the run's mDNS browser is kept for the clients' ".local" lookups.
  std::shared_ptr<RunBrowser> runBrowser;
  // Who diagnoses the run; none for the program's own commands.
  std::shared_ptr<RunObserver> observer;
};

using EnvironmentPtr = std::shared_ptr<const Environment>;

// The system's environment: the real operations (the clients looking up
// ".local" names through `runBrowser`), the steady clock, tasks on reused
// threads, the system's resolver and the browser's real parts.
Environment systemEnvironment(DiscoveryOptions options);

}  // namespace discovery
