// The factory of the two kinds of HTTPS client. A run obtains them through
// its environment (program/environment.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/client.h"

namespace discovery {

using ClientPtr = std::shared_ptr<http::Client>;

// A new direct client: never a proxy, 30-second limit, certificate not
// verified; ".local" names also looked up through `localNames`.
ClientPtr getHTTPClientWithoutProxy(const http::MulticastDnsLookup& localNames = {});

// A new client through the user's proxy and true, or no client and false
// when no usable proxy is configured.
std::pair<ClientPtr, bool> getHTTPClientWithProxy(const http::MulticastDnsLookup& localNames = {});

// The same with the proxy detection given: the user's proxy string (empty
// when none) or the error of reading the settings.
std::pair<ClientPtr, bool> getHTTPClientWithProxy(
    const std::function<util::Expected<std::string>()>& detectProxy,
    const http::MulticastDnsLookup& localNames = {});

}  // namespace discovery
