// The standard script helpers that need nothing but JavaScript, as the
// source of one function that the engine runs before every script.
// Internal to the engine.
#pragma once

#include <string_view>

namespace proxy_script {

// Source of `function (global, now) { ... }`: it defines the helpers on
// `global`, reading the time of day from `now()` (milliseconds since the
// epoch) and resolving names through the global dnsResolve and dnsResolveEx,
// which the engine defines first.
extern const std::string_view helpersScript;

}  // namespace proxy_script
