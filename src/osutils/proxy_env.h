// The standard proxy environment variables, written as the static proxy
// list that the proxy choice reads, so that one choice serves every platform.
#pragma once

#include <functional>
#include <string>

#include "osutils/proxy.h"

namespace osutils {

// The value of an environment variable; empty when it is unset.
using environmentLookup = std::function<std::string(const char* name)>;

// https_proxy as an "https=" entry, then http_proxy as "http=", then
// all_proxy as a plain entry, each read in lower case first and upper case
// second; no_proxy becomes the bypass list. A value's "http://" is dropped;
// another scheme becomes the entry's prefix (socks5://h:1080 gives
// socks=h:1080). No auto-configuration URL comes from the environment.
proxyConfig proxyConfigFromEnvironment(const environmentLookup& lookup);

}  // namespace osutils
