// The floor of the native stack below which the engine must not go, set for
// the thread that runs a script, for one step at a time. Internal to the
// engine (engine.cpp); the check itself is the engine's (duktape_config.h).
#pragma once

#include <cstdint>

#include "proxy_script/duktape_config.h"

namespace proxy_script::engine {

// The engine's stack floor for this thread, a quarter of the stack (at least
// 64 KiB) above its lowest address: room for the engine's frames between two
// checks, error handling and our helpers. Found once per thread: for the
// main thread the C library reads it from /proc, which a confined process
// can no longer open (prepareEngine).
std::uintptr_t stackFloorOfThisThread();

// Sets the engine's stack floor for this thread, and the script whose
// deadline the same check looks at, for one step.
class StackFloor {
 public:
  explicit StackFloor(const Budget& budget);
  ~StackFloor();
  StackFloor(const StackFloor&) = delete;
  StackFloor& operator=(const StackFloor&) = delete;

 private:
  std::uintptr_t previous_;
  const Budget* previousBudget_;
};

}  // namespace proxy_script::engine
