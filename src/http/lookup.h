// Host name lookup bounded by a deadline, for code outside the HTTP client
// that must not wait on a slow resolver (a proxy script's dnsResolve). It
// shares the client's own lookup: A-label conversion, localhost as loopback,
// and abandoning the resolver at the deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace http {

// The addresses of `host` (a name or an IP literal) as text, in the
// resolver's order ("192.0.2.1", "2001:db8::1"); fails when the name does
// not resolve or `until` comes first (the lookup is then abandoned).
util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until);

}  // namespace http
