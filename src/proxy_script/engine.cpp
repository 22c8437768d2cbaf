// Runs a proxy auto-configuration script in Duktape.
//
// A script is compiled once into a heap of its own and then asked for as
// many URLs as its user likes; scripts share nothing, so any number may live
// at once. The script is code from the network, so everything it does is
// bounded:
//  - time: one deadline for compiling, and one per call, checked by the
//    engine every 256 Ki instructions (the check keeps firing until the
//    script has unwound completely) and by every helper that waits (name
//    lookups) or loops (shExpMatch);
//  - memory: the heap's allocator counts bytes against the script's limit
//    and against one limit over all scripts at once; a refused allocation
//    is a RangeError in the script (engine_heap.h);
//  - stack: the engine checks the native stack at each recursion step
//    against a floor below which this thread must not go (engine_stack.h);
//  - name lookups: at most maxLookups different names over the script's
//    life, each asked once (engine_natives.h).
// Compiling and each call run inside one protected call, so an error of the
// script, or of the engine running it, comes back as a value. A fatal engine
// error arrives as a C++ exception (duktape_config.h). The heap's memory is
// freed by the script's owner, never through the engine.
//
// Everything happens on the caller's thread. A native step that the deadline
// cannot interrupt (a helper stuck in a lookup) holds the caller: the
// program therefore runs scripts in a process of its own, which it ends when
// the deadline has passed (worker_process.h, script_worker.h).
#include "proxy_script/duktape_config.h"
// The configuration above comes first.
#include <duktape.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "proxy_script/engine_natives.h"
#include "proxy_script/engine_run.h"
#include "proxy_script/engine_stack.h"
#include "proxy_script/helpers_script.h"
#include "proxy_script/script.h"
#include "util/render.h"

namespace proxy_script {
namespace {

using engine::Run;

// How much of a script's error text goes into our error.
constexpr std::size_t kMaxErrorBytes = 200;

// The engine's allocation functions, on the heap of the run whose user data
// they are given.
void* allocate(void* udata, duk_size_t size) { return engine::runOf(udata).heap.allocate(size); }
void* reallocate(void* udata, void* block, duk_size_t size) {
  return engine::runOf(udata).heap.reallocate(block, size);
}
void deallocate(void* udata, void* block) { engine::runOf(udata).heap.deallocate(block); }

// The helpers as bytecode, compiled once for the process and loaded into
// every later script's heap: compiling them costs more than the rest of a
// run together. Empty when that failed; scripts then compile the source.
// The first script of a process compiles the source in its own heap, since
// making the bytecode costs a heap of its own: a worker process, which
// compiles one script, never pays for it.
const std::string& helpersBytecode() {
  static std::once_flag once;
  static std::string bytecode;
  std::call_once(once, [] {
    duk_context* ctx = duk_create_heap_default();
    if (ctx == nullptr) return;
    try {
      if (duk_pcompile_lstring(ctx, DUK_COMPILE_FUNCTION, helpersScript.data(),
                               helpersScript.size()) == 0) {
        duk_dump_function(ctx);
        duk_size_t size = 0;
        const auto* data = static_cast<const char*>(duk_get_buffer(ctx, -1, &size));
        bytecode.assign(data, size);
      }
      duk_destroy_heap(ctx);
    } catch (const std::exception&) {
      bytecode.clear();  // a fatal engine error; runs compile the source
    }
  });
  return bytecode;
}

// What kind of value the top of the stack holds, for an error.
const char* typeName(duk_context* ctx) {
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
      return "undefined";
    case DUK_TYPE_NULL:
      return "null";
    case DUK_TYPE_BOOLEAN:
      return "a boolean";
    case DUK_TYPE_NUMBER:
      return "a number";
    case DUK_TYPE_STRING:
      return "a symbol";
    default:
      return duk_is_function(ctx, -1) ? "a function" : "an object";
  }
}

// A string value that is no symbol: the engine keeps symbols as strings
// that begin with a byte no UTF-8 text begins with.
bool isText(duk_context* ctx) {
  if (!duk_is_string(ctx, -1)) return false;
  const char* text = duk_get_string(ctx, -1);
  const auto first = static_cast<unsigned char>(text[0]);
  return !(first == 0x80 || first == 0x81 || first == 0x82 || first == 0xff);
}

// What the protected calls below work on.
struct Step {
  Run& run;
  std::string_view source;  // load: the script's text
  enum class Helpers { none, source, bytecode } helpers = Helpers::none;
};

std::atomic<int> scriptsCompiled{0};

// Inside the protected call: the helpers, then the script's text, compiled
// and run, which defines its functions on the global object.
duk_ret_t load(duk_context* ctx, void* udata) {
  const Step& step = *static_cast<const Step*>(udata);
  Run& run = step.run;
  using Phase = Run::Phase;

  run.phase = Phase::helpers;
  duk_push_global_object(ctx);
  // The engine's own object would let a script register finalizers, which
  // run while the heap is destroyed, and error hooks, which run inside the
  // engine's error handling; a proxy script needs neither.
  duk_del_prop_string(ctx, -1, "Duktape");
  if (step.helpers != Step::Helpers::none) {
    duk_put_function_list(ctx, -1, engine::nativeHelpers);
    const std::string& bytecode =
        step.helpers == Step::Helpers::bytecode ? helpersBytecode() : std::string();
    if (!bytecode.empty()) {
      std::memcpy(duk_push_fixed_buffer(ctx, bytecode.size()), bytecode.data(), bytecode.size());
      duk_load_function(ctx);
    } else {
      duk_compile_lstring(ctx, DUK_COMPILE_FUNCTION, helpersScript.data(), helpersScript.size());
    }
    duk_dup(ctx, -2);
    duk_push_c_function(ctx, engine::nativeNow, 0);
    duk_call(ctx, 2);
    duk_pop(ctx);
  }

  run.phase = Phase::compile;
  duk_push_string(ctx, "proxy auto-configuration script");
  duk_compile_lstring_filename(ctx, 0, step.source.data(), step.source.size());
  run.phase = Phase::run;
  duk_call(ctx, 0);
  duk_pop_2(ctx);
  return 0;
}

// Inside the protected call: the entry function for the run's URL and host.
// Leaves the answer, or the name of its type, on the stack.
duk_ret_t call(duk_context* ctx, void* udata) {
  Run& run = static_cast<const Step*>(udata)->run;
  using Phase = Run::Phase;

  // The IPv6-aware entry first, as the Windows engine does.
  run.phase = Phase::call;
  duk_push_global_object(ctx);
  if (!duk_get_prop_string(ctx, -1, "FindProxyForURLEx") || !duk_is_function(ctx, -1)) {
    duk_pop(ctx);
    if (!duk_get_prop_string(ctx, -1, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
      run.phase = Phase::missing;
      return 0;
    }
  }
  duk_push_lstring(ctx, run.url.data(), run.url.size());
  duk_push_lstring(ctx, run.hostName.data(), run.hostName.size());
  duk_call(ctx, 2);
  if (!isText(ctx)) {
    run.phase = Phase::notText;
    const char* type = typeName(ctx);
    duk_pop(ctx);
    duk_push_string(ctx, type);
    return 1;
  }
  run.phase = Phase::answered;
  return 1;
}

// A script's text as it may go into an error: cut short and quoted, so that
// it cannot break a log line.
std::string scriptText(std::string_view text) {
  return util::quoted(text.substr(0, std::min(text.size(), kMaxErrorBytes)));
}

// Why a protected call that did not succeed failed, from the value it left.
util::Error stepError(const Run& run, std::string_view thrown) {
  using Phase = Run::Phase;
  std::string what = "failed";
  if (engine::pastDeadline(static_cast<const engine::Budget*>(&run)))
    what = "ran out of time";
  else if (run.heap.limitHit())
    what = "ran out of memory";
  else if (run.phase == Phase::compile)
    what = "does not compile";
  else if (run.phase == Phase::helpers)
    what = "could not get its helper functions";
  return util::Error::New("the proxy auto-configuration script " + what + ": " +
                          scriptText(thrown));
}

util::Error engineFailed(const std::exception& fatal) {
  return util::Error::New("the script engine failed: " + scriptText(fatal.what()));
}

}  // namespace

struct Script::State {
  Run run;
  duk_context* ctx = nullptr;
  // Set once a step ran out of time or memory or the engine failed.
  bool spent = false;
};

Script::Script() : state_(std::make_unique<State>()) {}
Script::~Script() = default;

util::Expected<std::unique_ptr<Script>> Script::compile(std::string_view source, ScriptHost host,
                                                        const Limits& limits) {
  return compile(source, std::move(host), limits, true);
}

util::Expected<std::unique_ptr<Script>> Script::compile(std::string_view source, ScriptHost host,
                                                        const Limits& limits, bool withHelpers) {
  std::unique_ptr<Script> script(new Script());
  Run& run = script->state_->run;
  run.host = std::move(host);
  run.deadline = limits.deadline;
  run.heap.limitTo(limits.heapBytes);
  engine::StackFloor stackFloor(run);

  duk_context* ctx = duk_create_heap(allocate, reallocate, deallocate,
                                     static_cast<engine::Budget*>(&run), nullptr);
  if (ctx == nullptr)
    return util::fail(util::Error::New("cannot start the script engine: out of memory"));
  script->state_->ctx = ctx;
  try {
    using Helpers = Step::Helpers;
    Step step{run, source,
              !withHelpers                        ? Helpers::none
              : scriptsCompiled.fetch_add(1) == 0 ? Helpers::source
                                                  : Helpers::bytecode};
    if (duk_safe_call(ctx, load, &step, 0, 1) != DUK_EXEC_SUCCESS) {
      duk_size_t length = 0;
      const char* text = duk_safe_to_lstring(ctx, -1, &length);
      return util::fail(stepError(run, std::string_view(text, length)));
    }
    duk_pop(ctx);
  } catch (const std::exception& fatal) {
    // A fatal engine error: the engine is not entered again.
    return util::fail(engineFailed(fatal));
  }
  return script;
}

bool Script::spent() const { return state_->spent; }

util::Expected<std::string> Script::findProxyForURL(std::string_view url, std::string_view host,
                                                    Clock::time_point deadline) {
  State& state = *state_;
  if (state.spent)
    return util::fail(util::Error::New(
        "the proxy auto-configuration script is of no further use: it broke a limit before"));
  Run& run = state.run;
  run.deadline = deadline;
  run.url = url;
  run.hostName = host;
  run.heap.clearLimitHit();
  engine::StackFloor stackFloor(run);
  using Phase = Run::Phase;
  try {
    Step step{run, {}};
    const duk_int_t rc = duk_safe_call(state.ctx, call, &step, 0, 1);
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(state.ctx, -1, &length);
    const std::string value(text, length);
    duk_pop(state.ctx);
    if (rc == DUK_EXEC_SUCCESS && run.phase == Phase::answered) return value;
    if (rc == DUK_EXEC_SUCCESS && run.phase == Phase::missing)
      return util::fail(util::Error::New(
          "the proxy auto-configuration script defines no FindProxyForURL function"));
    if (rc == DUK_EXEC_SUCCESS)
      return util::fail(util::Error::New("the proxy auto-configuration script answered with " +
                                         value + ", not a string"));
    util::Error error = stepError(run, value);
    // Past a limit the heap may hold what the script built up to it; no
    // later call gets another try.
    state.spent =
        engine::pastDeadline(static_cast<const engine::Budget*>(&run)) || run.heap.limitHit();
    return util::fail(std::move(error));
  } catch (const std::exception& fatal) {
    state.spent = true;
    return util::fail(engineFailed(fatal));
  }
}

void prepareEngine() {
  engine::stackFloorOfThisThread();
  tzset();
  // One script error from start to end, in a heap without the helpers: the
  // first C++ exception of a process sets up the unwinder's tables, in
  // once-only set-ups that end in a futex call; and the sanitizer builds
  // check the dynamic type of each new kind of object once, through a pipe.
  (void)Script::compile("throw 0", {}, {Clock::now() + std::chrono::seconds(1)}, false);
}

util::Expected<std::string> findProxyForURL(std::string_view script, std::string_view url,
                                            std::string_view host, const ScriptHost& scriptHost,
                                            const Limits& limits) {
  auto compiled = Script::compile(script, scriptHost, limits);
  if (!compiled) return util::fail(compiled.error());
  return (*compiled)->findProxyForURL(url, host, limits.deadline);
}

}  // namespace proxy_script
