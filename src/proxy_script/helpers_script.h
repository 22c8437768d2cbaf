// The standard script helpers that need nothing but JavaScript, as the
// source of one function that the engine runs before every script.
// Internal to the pac module.
#pragma once

#include <string_view>

namespace pac {

// Source of `function (global, now) { ... }`: it defines the helpers on
// `global`, reading the time of day from `now()` (milliseconds since the
// epoch) and resolving names through the global dnsResolve and dnsResolveEx,
// which the engine defines first.
extern const std::string_view helpersScript;

}  // namespace pac
