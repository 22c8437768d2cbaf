// Name lookup bounded by a deadline, for the helpers of proxy
// auto-configuration scripts. It has the signature of the HTTP module's
// lookup and gives way to it once that module offers one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace http {

// The addresses of `host` as numeric texts (IPv4 and IPv6, in the
// resolver's order, each once); fails when the name does not resolve or
// `until` comes first. An address is its own answer.
util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until);

}  // namespace http
