// Proxy auto-configuration scripts: a script's FindProxyForURL run in an
// embedded JavaScript engine with the standard helper functions, and its
// answer turned into the proxy list form that the proxy choice reads.
//
// A script comes from the network. It reaches nothing but the helpers (no
// file, process or network access of its own), and every run is bounded:
// one deadline over the whole run, name lookups included; a heap of its own
// with a byte limit, within a limit over all runs at once; a stack limit.
// Runs share no state, so any number may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace pac {

using Clock = std::chrono::steady_clock;

// What a script reaches beyond its own code.
struct ScriptHost {
  // The addresses of a host name as numeric texts, IPv4 and IPv6; must give
  // up at `until` (dnsResolve and the other lookups).
  std::function<util::Expected<std::vector<std::string>>(std::string_view host,
                                                         Clock::time_point until)>
      lookupHost;
  // The host's own addresses as numeric texts (myIpAddress, myIpAddressEx).
  std::function<std::vector<std::string>()> localAddresses;
  // Receives what the script hands to alert(); may be empty.
  std::function<void(std::string_view message)> alert;
  // The moment weekdayRange, dateRange and timeRange see; the system clock
  // when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct Limits {
  // The end of the run: compiling, the call and every name lookup in it.
  Clock::time_point deadline;
  // Bytes the run's heap may hold.
  std::size_t heapBytes = 32u << 20;
};

// Runs `script`, then FindProxyForURLEx(url, host) when the script defines
// it (the IPv6-aware entry), else FindProxyForURL(url, host), and returns the
// answer. Fails when the script does not compile, throws, runs out of time or
// memory, defines neither function, or answers with anything but a string.
// Returns by the deadline even when the engine is stuck in a long native
// step; such a run is left to end on its own.
util::Expected<std::string> findProxyForURL(std::string_view script, std::string_view url,
                                            std::string_view host, const ScriptHost& scriptHost,
                                            const Limits& limits);

// Runs whose engine is still working, those left behind at their deadline
// included.
int runsInProgress();

// A script's answer as a proxy list, entries in the script's order joined by
// ";": "PROXY h:p", "HTTP h:p" and "HTTPS h:p" give "h:p", "SOCKS h:p"
// (also SOCKS4, SOCKS5) gives "socks=h:p", "DIRECT" an empty entry. Keywords
// are matched without regard to case; an entry with another keyword, or
// whose address is missing or holds characters no host:port has, is left
// out.
std::string proxyListFromAnswer(std::string_view answer);

}  // namespace pac
