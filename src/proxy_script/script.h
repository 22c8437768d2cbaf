// Proxy auto-configuration scripts: a script compiled in an embedded
// JavaScript engine with the standard helper functions, and its
// FindProxyForURL asked for URLs (answer.h reads the answer).
//
// A script comes from the network. It reaches nothing but the helpers (no
// file, process or network access of its own), and everything it does is
// bounded: one deadline for compiling and one per call, name lookups
// included; a heap of its own with a byte limit, within a limit over all
// scripts at once; a stack limit. Scripts share no state, so any number may
// live at once, each used by one thread at a time. The program runs its
// user's script in a process of its own (worker_process.h), which it ends
// when a deadline has passed (script_worker.h): a helper stuck in a native
// step holds the thread that called the script.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace proxy_script {

using Clock = std::chrono::steady_clock;

// What a script may cost its host over its life, wherever it runs: names
// looked up (each once), alert() texts passed on, and their lengths.
inline constexpr std::size_t maxLookups = 16;
inline constexpr int maxAlerts = 16;
inline constexpr std::size_t maxAlertBytes = 512;
// A host name is at most 253 characters; longer texts are no names.
inline constexpr std::size_t maxHostNameBytes = 253;

// Receives what a script hands to alert().
using AlertSink = std::function<void(std::string_view message)>;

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
  AlertSink alert;
  // The moment weekdayRange, dateRange and timeRange see; the system clock
  // when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct Limits {
  // The end of compiling (and of the call, for findProxyForURL below).
  Clock::time_point deadline;
  // Bytes the script's heap may hold over its life.
  std::size_t heapBytes = 32u << 20;
};

// A script compiled and run once (its top level defines its functions), then
// asked for any number of URLs; its global state lives from one call to the
// next, as in a browser. At most maxLookups different names are looked up
// over its life, each once, and at most maxAlerts alert() texts reach the
// host.
class Script {
 public:
  // Compiles `source` and runs its top level. Fails when it does not
  // compile, throws, or runs out of time or memory.
  static util::Expected<std::unique_ptr<Script>> compile(std::string_view source, ScriptHost host,
                                                         const Limits& limits);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // FindProxyForURLEx(url, host) when the script defines it (the IPv6-aware
  // entry), else FindProxyForURL(url, host), by `deadline`. Fails when the
  // call throws, runs out of time or memory, neither function is defined, or
  // the answer is anything but a string.
  util::Expected<std::string> findProxyForURL(std::string_view url, std::string_view host,
                                              Clock::time_point deadline);

  // True once a call ran out of time or memory or the engine failed: every
  // later call fails at once.
  bool spent() const;

 private:
  friend void prepareEngine();
  Script();
  // Without the helpers: the warm-up of prepareEngine.
  static util::Expected<std::unique_ptr<Script>> compile(std::string_view source, ScriptHost host,
                                                         const Limits& limits, bool withHelpers);
  struct State;
  std::unique_ptr<State> state_;
};

// Compiles `script` and asks it once for `url` and `host`, all by
// limits.deadline, on the calling thread.
util::Expected<std::string> findProxyForURL(std::string_view script, std::string_view url,
                                            std::string_view host, const ScriptHost& scriptHost,
                                            const Limits& limits);

// Does ahead of time what the engine would otherwise do when first used and
// what needs system calls beyond memory and the clock: this thread's stack
// extent and the local time zone (files), the set-up of a script error's
// path (a futex call, and a pipe in sanitizer builds). A process that gives
// those up before it runs a script calls it first.
void prepareEngine();

}  // namespace proxy_script
