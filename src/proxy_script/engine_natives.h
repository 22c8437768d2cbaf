// The standard helpers that need more than JavaScript (name lookups, the
// host's addresses, address lists, shell expressions, alert() and the
// clock), as native functions of the engine, each within the run's bounds.
// Internal to the engine (engine.cpp defines them on the global object).
#pragma once

#include "proxy_script/duktape_config.h"
// The configuration above comes first.
#include <duktape.h>

namespace proxy_script::engine {

// dnsResolve, dnsResolveEx, myIpAddress, myIpAddressEx, isInNetEx,
// sortIpAddressList, shExpMatch and alert, for duk_put_function_list.
extern const duk_function_list_entry nativeHelpers[];

// The moment the date helpers see, in milliseconds since the epoch: handed
// to the JavaScript helpers' function (helpers_script.h) as its `now`.
duk_ret_t nativeNow(duk_context* ctx);

}  // namespace proxy_script::engine
