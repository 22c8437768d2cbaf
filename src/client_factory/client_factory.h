// The factory of the two kinds of HTTPS client, and the replaceable
// bindings through which discovery obtains them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/client.h"

namespace discovery {

using ClientPtr = std::shared_ptr<http::Client>;

// A new direct client: never a proxy, 30-second limit, certificate not verified.
ClientPtr getHTTPClientWithoutProxy();

// A new client through the user's proxy and true, or no client and false
// when no usable proxy is configured.
std::pair<ClientPtr, bool> getHTTPClientWithProxy();

// The same with the proxy detection given: the user's proxy string (empty
// when none) or the error of reading the settings.
std::pair<ClientPtr, bool> getHTTPClientWithProxy(
    const std::function<util::Expected<std::string>()>& detectProxy);

// Bound by the entry before any command runs; tests bind fakes.
extern std::function<ClientPtr()> httpClientWithoutProxy;
extern std::function<std::pair<ClientPtr, bool>()> httpClientWithProxy;

}  // namespace discovery
