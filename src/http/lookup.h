// Host name lookup bounded by a deadline, for code outside the HTTP client
// that must not wait on a slow resolver (a proxy script's dnsResolve). It
// shares the client's own lookup: A-label conversion, localhost as loopback,
// and abandoning the resolver at the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "netif/ip_address.h"
#include "util/expected.h"

namespace http {

// Looks up a ".local" name by multicast DNS: with `ask` clear only among the
// addresses already heard; with it set asking the link, until `until`. A
// link-local IPv6 address comes with the interface to reach it through.
using MulticastDnsLookup = std::function<util::Expected<std::vector<netif::IpAddress>>(
    std::string_view name, std::chrono::steady_clock::time_point until, bool ask)>;

// The addresses of `host` (a name or an IP literal) as text, in the
// resolver's order ("192.0.2.1", "2001:db8::1"); fails when the name does
// not resolve or `until` comes first (the lookup is then abandoned). A
// ".local" name is also looked up through `localNames`, as the client does
// (Linux; Windows' resolver asks the link itself).
util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until,
                                                    const MulticastDnsLookup& localNames = {});

}  // namespace http
