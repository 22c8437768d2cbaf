// The user's proxy auto-configuration script on Linux: fetched, then run in
// the pac module with the host's name lookups and addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/expected.h"

namespace osutils {

// Fetching the script: the limit that each of WinHTTP's steps has on
// Windows, here over the whole fetch, and a size limit.
inline constexpr std::chrono::seconds scriptFetchTime{10};
inline constexpr std::size_t maxScriptBytes = 1u << 20;
// Running it, name lookups included.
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

}  // namespace osutils
