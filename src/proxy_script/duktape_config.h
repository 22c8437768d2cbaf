// The configuration the embedded JavaScript engine is built with: Debian's
// duk_config.h, then the options that let us bound a script from the
// network. The engine's own source gets this header through a compiler flag
// (src/proxy_script/CMakeLists.txt); our sources include it before
// duktape.h, so both sides agree on every option. Internal to the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

// Debian's configuration, from duktape-dev. Its include guard keeps the
// engine's own `#include "duk_config.h"` from reading it a second time.
#include <duk_config.h>

namespace proxy_script::engine {

// The time bound of one run, handed to the engine as (the start of) its
// heap's user data.
struct Budget {
  std::chrono::steady_clock::time_point deadline;
};

// Asked by the engine every 256 Ki instructions: true once the run's
// time is up. The engine then throws a RangeError at every instruction until
// the script has left every try and finally, so a script cannot catch its
// way past it.
inline bool pastDeadline(const void* budget) {
  return std::chrono::steady_clock::now() >= static_cast<const Budget*>(budget)->deadline;
}

// The lowest stack address the engine may reach on this thread, and the
// budget of the run on it; zero and null when no run is active.
inline thread_local std::uintptr_t stackFloor = 0;
inline thread_local const Budget* activeBudget = nullptr;
inline thread_local unsigned nativeChecks = 0;

// Asked by the engine at each step of its recursion (compiler, JSON, calls,
// regular expressions): a nested input must end in a RangeError, never in a
// stack overflow on our small task stacks. A regular expression backtracks
// by recursion, inside one instruction that the deadline check above never
// sees; the deadline is looked at here too, every 4096 steps, so that such a
// match ends with the run's time as well.
inline bool nativeStackExhausted() {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stackFloor) return true;
  return activeBudget != nullptr && ++nativeChecks % 4096 == 0 && pastDeadline(activeBudget);
}

}  // namespace proxy_script::engine

// C++ exceptions instead of longjmp: our native functions hold strings and
// vectors, whose destructors must run when the engine unwinds through them.
// A fatal engine error then arrives as an exception too, never as abort().
#define DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) (proxy_script::engine::pastDeadline(udata) ? 1 : 0)
#define DUK_USE_NATIVE_STACK_CHECK() (proxy_script::engine::nativeStackExhausted() ? 1 : 0)
