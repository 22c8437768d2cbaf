// The standard proxy environment variables, written as the static proxy
// list that the proxy choice reads, so that one choice serves every platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// One proxy address written as a URL or as host:port ("http://h:3128/",
// "socks5://s:1080", "h:8080") as a list entry: `slot` ("https=", "http=",
// "socks=" or "") is its prefix unless the value's own scheme names another
// kind; "http://" and a trailing "/" are dropped.
std::string proxyListEntry(std::string_view value, std::string_view slot);

}  // namespace osutils
