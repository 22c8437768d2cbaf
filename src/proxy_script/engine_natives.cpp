#include "proxy_script/engine_natives.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "proxy_script/addresses.h"
#include "proxy_script/engine_run.h"

namespace proxy_script::engine {
namespace {

Run& runIn(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return runOf(functions.udata);
}

std::string argument(duk_context* ctx, duk_idx_t index) {
  duk_size_t length = 0;
  const char* text = duk_to_lstring(ctx, index, &length);
  return std::string(text, length);
}

void pushText(duk_context* ctx, const std::string& text) {
  duk_push_lstring(ctx, text.data(), text.size());
}

std::string joinedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

// The addresses of `host`: itself when it is an address, none when the
// run's time or lookups are used up or the name cannot be resolved.
const std::vector<std::string>& lookUp(Run& run, const std::string& host) {
  static const std::vector<std::string> none;
  if (auto it = run.lookups.find(host); it != run.lookups.end()) return it->second;
  if (isIPAddress(host)) return run.lookups[host] = {host};
  if (host.empty() || host.size() > maxHostNameBytes || run.lookups.size() >= maxLookups ||
      pastDeadline(static_cast<Budget*>(&run)) || !run.host.lookupHost)
    return none;
  auto found = run.host.lookupHost(host, run.deadline);
  return run.lookups[host] = found ? std::move(found).value() : std::vector<std::string>();
}

const std::vector<std::string>& localAddresses(Run& run) {
  if (!run.localAddresses) {
    run.localAddresses =
        run.host.localAddresses ? run.host.localAddresses() : std::vector<std::string>();
  }
  return *run.localAddresses;
}

duk_ret_t dnsResolve(duk_context* ctx) {
  Run& run = runIn(ctx);
  for (const auto& address : lookUp(run, argument(ctx, 0))) {
    if (isIPv4Address(address)) {
      pushText(ctx, address);
      return 1;
    }
  }
  duk_push_null(ctx);
  return 1;
}

duk_ret_t dnsResolveEx(duk_context* ctx) {
  Run& run = runIn(ctx);
  pushText(ctx, joinedList(lookUp(run, argument(ctx, 0))));
  return 1;
}

duk_ret_t myIpAddress(duk_context* ctx) {
  for (const auto& address : localAddresses(runIn(ctx))) {
    if (isIPv4Address(address)) {
      pushText(ctx, address);
      return 1;
    }
  }
  duk_push_string(ctx, "127.0.0.1");
  return 1;
}

duk_ret_t myIpAddressEx(duk_context* ctx) {
  pushText(ctx, joinedList(localAddresses(runIn(ctx))));
  return 1;
}

duk_ret_t isInNetEx(duk_context* ctx) {
  Run& run = runIn(ctx);
  const std::string host = argument(ctx, 0);
  const std::string prefix = argument(ctx, 1);
  bool in = false;
  for (const auto& address : lookUp(run, host)) in = in || addressInPrefix(address, prefix);
  duk_push_boolean(ctx, in);
  return 1;
}

duk_ret_t sortIpAddressList(duk_context* ctx) {
  const auto sorted = sortAddressList(argument(ctx, 0));
  if (sorted)
    pushText(ctx, *sorted);
  else
    duk_push_false(ctx);
  return 1;
}

// The texts are read in place: a script may call it in a loop with a text
// of megabytes.
duk_ret_t shExpMatch(duk_context* ctx) {
  const Run& run = runIn(ctx);
  // Past the deadline the script stops here rather than at the engine's next
  // check, which a loop of long calls may not reach for seconds.
  if (pastDeadline(static_cast<const Budget*>(&run))) return DUK_RET_RANGE_ERROR;
  duk_size_t textLength = 0, patternLength = 0;
  const char* text = duk_to_lstring(ctx, 0, &textLength);
  const char* pattern = duk_to_lstring(ctx, 1, &patternLength);
  duk_push_boolean(ctx,
                   shellExpressionMatches(std::string_view(text, textLength),
                                          std::string_view(pattern, patternLength), run.deadline));
  return 1;
}

// alert() texts go to the host's sink, a few per script and each cut short:
// a script must not be able to flood the log.
duk_ret_t alert(duk_context* ctx) {
  Run& run = runIn(ctx);
  if (run.alerts >= maxAlerts || !run.host.alert) return 0;
  ++run.alerts;
  duk_size_t length = 0;
  const char* text = duk_safe_to_lstring(ctx, 0, &length);
  run.host.alert(std::string_view(text, std::min<std::size_t>(length, maxAlertBytes)));
  return 0;
}

}  // namespace

duk_ret_t nativeNow(duk_context* ctx) {
  const Run& run = runIn(ctx);
  const auto moment = run.host.now ? run.host.now() : std::chrono::system_clock::now();
  duk_push_number(ctx, static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               moment.time_since_epoch())
                                               .count()));
  return 1;
}

const duk_function_list_entry nativeHelpers[] = {
    {"dnsResolve", dnsResolve, 1},   {"dnsResolveEx", dnsResolveEx, 1},
    {"myIpAddress", myIpAddress, 0}, {"myIpAddressEx", myIpAddressEx, 0},
    {"isInNetEx", isInNetEx, 2},     {"sortIpAddressList", sortIpAddressList, 1},
    {"shExpMatch", shExpMatch, 2},   {"alert", alert, 1},
    {nullptr, nullptr, 0},
};

}  // namespace proxy_script::engine
