// The current user's HTTP proxy. The choice among the user's settings
// (static list first, then a proxy auto-configuration script; the first
// entry of the list wins) is the same on every platform; where the settings
// come from is the platform layer's business (proxy_linux.cpp,
// proxy_windows.cpp). Nothing here logs: every failure is returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/lookup.h"
#include "util/expected.h"

namespace osutils {

// The current user's settings as text.
struct proxyConfig {
  std::string autoConfigUrl;  // URL of a proxy auto-configuration script; empty when none
  std::string proxy;          // static list: entries split by ";", each maybe "scheme=host:port"
  std::string proxyBypass;    // carried along, never consulted
};

// The URL for which a proxy auto-configuration script is asked.
extern const char* const checkURL;

// Receives what a proxy auto-configuration script hands to alert(), where
// the platform runs scripts itself; the package logs nothing of its own.
using scriptAlert = std::function<void(std::string_view message)>;

// The current user's HTTP proxy as the settings write it (normally
// host:port), or empty text when none is set.
// A proxy auto-configuration script's dnsResolve of a ".local" name asks
// `localNames` too, as the clients do.
util::Expected<std::string> GetHTTPProxy(const scriptAlert& alert = nullptr,
                                         const http::MulticastDnsLookup& localNames = {});

// Where the settings come from; the platform's by default, stand-ins in tests.
struct proxySource {
  std::function<util::Expected<proxyConfig>()> getProxyConfigForCurrentUser;
  std::function<util::Expected<std::string>(const std::string& autoConfigURL,
                                            const std::string& checkURL)>
      getProxyConfigFromURL;
};
proxySource platformProxySource(scriptAlert alert = nullptr,
                                http::MulticastDnsLookup localNames = {});

util::Expected<std::string> GetHTTPProxy(const proxySource& source);

// The proxy list of the static setting, or else of the auto-configuration
// script; empty when neither is set.
util::Expected<std::vector<std::string>> getHTTPProxies(const proxySource& source);

// Splits at every ";" (only there) and cleans each entry; empty entries stay,
// and an empty list gives one empty entry.
std::vector<std::string> parseProxyList(std::string_view list);

// Trims white space and removes one leading "http=", "https=", "ftp=" or
// "socks=" (exact, case-sensitive).
std::string cleanProxy(std::string_view proxy);

// Platform layer.

// The current user's settings.
util::Expected<proxyConfig> getProxyConfigForCurrentUser();

// The proxy list that the script at `autoConfigURL` gives for `checkURL`.
util::Expected<std::string> getProxyConfigFromURL(const std::string& autoConfigURL,
                                                  const std::string& checkURL,
                                                  const scriptAlert& alert,
                                                  const http::MulticastDnsLookup& localNames);

}  // namespace osutils
