// One script's state while it lives: its heap, its host, what its helpers
// remember, and how far its current step got. It is the engine heap's user
// data, so the allocator, the engine's checks and the native helpers all
// reach it from there. Internal to the engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_script/duktape_config.h"
#include "proxy_script/engine_heap.h"
#include "proxy_script/script.h"

namespace proxy_script::engine {

// Budget::deadline is that of the step under way (compiling, or the current
// call).
struct Run : Budget {
  Heap heap;
  ScriptHost host;
  // The current call's arguments.
  std::string_view url, hostName;
  // What the native helpers keep over the script's life.
  std::map<std::string, std::vector<std::string>> lookups;
  std::optional<std::vector<std::string>> localAddresses;
  int alerts = 0;
  // How far the step got: names the failure, and tells an answer from a
  // missing entry function or an answer of another type.
  enum class Phase {
    helpers,
    compile,
    run,
    call,
    missing,
    notText,
    answered
  } phase = Phase::helpers;
};

// The run whose heap was made with `udata` as its user data.
inline Run& runOf(void* udata) { return static_cast<Run&>(*static_cast<Budget*>(udata)); }

}  // namespace proxy_script::engine
