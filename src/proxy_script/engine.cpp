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
//    is a RangeError in the script;
//  - stack: the engine checks the native stack at each recursion step
//    against a floor below which this thread must not go;
//  - name lookups: at most kMaxLookups different names over the script's
//    life, each asked once.
// Compiling and each call run inside one protected call, so an error of the
// script, or of the engine running it, comes back as a value. A fatal engine
// error arrives as a C++ exception (duktape_config.h). The heap's memory is
// freed by the script's owner, never through the engine (see the allocator
// below).
//
// Everything happens on the caller's thread. A native step that the deadline
// cannot interrupt (a helper stuck in a lookup) holds the caller: the
// program therefore runs scripts in a process of its own, which it ends when
// the deadline has passed (worker_process.h, script_worker.h).
#include "proxy_script/duktape_config.h"
// The configuration above comes first.
#include <duktape.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy_script/addresses.h"
#include "proxy_script/helpers_script.h"
#include "proxy_script/script.h"
#include "util/render.h"

namespace proxy_script {
namespace {

// All heaps together: many scripts at once must not add up to more than
// this.
constexpr std::size_t kAllHeapsLimit = 256u << 20;
std::atomic<std::size_t> allHeapsUsed{0};

constexpr std::size_t kMaxLookups = 16;
// A host name is at most 253 characters; longer texts are no names.
constexpr std::size_t kMaxHostName = 253;
constexpr int kMaxAlerts = 16;
constexpr std::size_t kMaxAlertBytes = 512;
// How much of a script's error text goes into our error.
constexpr std::size_t kMaxErrorBytes = 200;

struct LargeHeader;

// One script's state; the heap's user data, reached from the native
// functions. Budget::deadline is that of the step under way (compiling, or
// the current call).
struct Run : engine::Budget {
  // The heap's memory (see below).
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kSmallMax = 1024;
  std::vector<void*> chunks;
  unsigned char* bump = nullptr;
  std::size_t bumpLeft = 0;
  std::array<void*, kSmallMax / alignof(std::max_align_t) + 1> freeLists{};
  LargeHeader* large = nullptr;

  ScriptHost host;
  // The current call's arguments.
  std::string_view url, hostName;
  bool heapLimitHit = false;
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

// ---- Memory ------------------------------------------------------------------

// A script's heap allocates a few thousand small blocks and then goes away
// whole. Small blocks therefore come from 64 KiB chunks of the run's own,
// with a free list per size class for the blocks the engine gives back;
// larger ones are malloc'ed singly and listed. The script ends by freeing
// its chunks and its list; the engine's own heap destruction is never called:
// it runs three mark-and-sweep passes (for finalizers, which our scripts
// cannot register) that cost as much as the rest of a small run, and after
// a fatal engine error it could not be called at all. The limits count
// what the script took from the system: chunks whole, large blocks by size.
//
// Each block is preceded by its size, so that freeing and resizing know its
// kind (a small block's size class, after the size it was asked for); a
// large block's header also links it into the run's list. Under
// AddressSanitizer the parts of a chunk that are not a live block (headers,
// free blocks, the unused rest) are poisoned, so that the engine's accesses
// stay checked block by block; our own reads and writes there go through
// the two functions below, which the sanitizer leaves alone.

__attribute__((no_sanitize("address"))) std::size_t loadWord(const void* at) {
  return *static_cast<const std::size_t*>(at);
}
__attribute__((no_sanitize("address"))) void storeWord(void* at, std::size_t value) {
  *static_cast<std::size_t*>(at) = value;
}

struct LargeHeader {
  LargeHeader* prev;
  LargeHeader* next;
  std::size_t unused;
  std::size_t size;  // just before the block, as in a small block's header
};
constexpr std::size_t kSmallHeader = alignof(std::max_align_t);
constexpr std::size_t kLargeHeader = sizeof(LargeHeader);
static_assert(kLargeHeader % alignof(std::max_align_t) == 0);

bool reserve(Run& run, std::size_t bytes) {
  if (bytes > run.heapLimit - run.heapUsed) {
    run.heapLimitHit = true;
    return false;
  }
  if (allHeapsUsed.fetch_add(bytes) + bytes > kAllHeapsLimit) {
    allHeapsUsed.fetch_sub(bytes);
    run.heapLimitHit = true;
    return false;
  }
  run.heapUsed += bytes;
  return true;
}

void release(Run& run, std::size_t bytes) {
  run.heapUsed -= bytes;
  allHeapsUsed.fetch_sub(bytes);
}

Run& runOf(void* udata) { return static_cast<Run&>(*static_cast<engine::Budget*>(udata)); }

std::size_t sizeOf(const void* ptr) {
  return loadWord(static_cast<const unsigned char*>(ptr) - sizeof(std::size_t));
}

void* largeAllocate(Run& run, std::size_t size) {
  if (!reserve(run, size)) return nullptr;
  auto* header = static_cast<LargeHeader*>(std::malloc(kLargeHeader + size));
  if (header == nullptr) {
    release(run, size);
    return nullptr;
  }
  *header = {nullptr, run.large, 0, size};
  if (run.large != nullptr) run.large->prev = header;
  run.large = header;
  return header + 1;
}

void largeFree(Run& run, void* ptr) {
  LargeHeader* header = static_cast<LargeHeader*>(ptr) - 1;
  if (header->prev != nullptr)
    header->prev->next = header->next;
  else
    run.large = header->next;
  if (header->next != nullptr) header->next->prev = header->prev;
  release(run, header->size);
  std::free(header);
}

void* chunkAllocate(Run& run, std::size_t size) {
  // At least one unit: a free block holds its free-list link.
  const std::size_t rounded =
      std::max<std::size_t>(1, (size + kSmallHeader - 1) / kSmallHeader) * kSmallHeader;
  const std::size_t sizeClass = rounded / kSmallHeader;
  if (void* reused = run.freeLists[sizeClass]) {
    run.freeLists[sizeClass] = reinterpret_cast<void*>(loadWord(reused));
    storeWord(static_cast<unsigned char*>(reused) - 2 * sizeof size, size);
    ASAN_UNPOISON_MEMORY_REGION(reused, size);
    return reused;
  }
  if (run.bumpLeft < kSmallHeader + rounded) {
    if (!reserve(run, Run::kChunkBytes)) return nullptr;
    void* chunk = std::malloc(Run::kChunkBytes);
    if (chunk == nullptr) {
      release(run, Run::kChunkBytes);
      return nullptr;
    }
    ASAN_POISON_MEMORY_REGION(chunk, Run::kChunkBytes);
    run.chunks.push_back(chunk);
    run.bump = static_cast<unsigned char*>(chunk);
    run.bumpLeft = Run::kChunkBytes;
  }
  unsigned char* block = run.bump + kSmallHeader;
  storeWord(block - sizeof rounded, rounded);
  storeWord(block - 2 * sizeof rounded, size);
  run.bump += kSmallHeader + rounded;
  run.bumpLeft -= kSmallHeader + rounded;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void chunkFree(Run& run, void* ptr) {
  const std::size_t rounded = sizeOf(ptr);
  ASAN_POISON_MEMORY_REGION(ptr, rounded);
  const std::size_t sizeClass = rounded / kSmallHeader;
  storeWord(ptr, reinterpret_cast<std::size_t>(run.freeLists[sizeClass]));
  run.freeLists[sizeClass] = ptr;
}

void* allocate(void* udata, duk_size_t size) {
  Run& run = runOf(udata);
  if (size <= Run::kSmallMax) return chunkAllocate(run, size);
  return largeAllocate(run, size);
}

void deallocate(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  Run& run = runOf(udata);
  if (sizeOf(ptr) <= Run::kSmallMax)
    chunkFree(run, ptr);
  else
    largeFree(run, ptr);
}

void* reallocate(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return allocate(udata, size);
  if (size == 0) {
    deallocate(udata, ptr);
    return nullptr;
  }
  Run& run = runOf(udata);
  const std::size_t old = sizeOf(ptr);
  if (old > Run::kSmallMax && size > Run::kSmallMax) {
    // A large block stays one: resized in place where malloc can.
    if (size > old && !reserve(run, size - old)) return nullptr;
    LargeHeader* header = static_cast<LargeHeader*>(ptr) - 1;
    auto* moved = static_cast<LargeHeader*>(std::realloc(header, kLargeHeader + size));
    if (moved == nullptr) {
      if (size > old) release(run, size - old);
      return nullptr;
    }
    if (size < old) release(run, old - size);
    moved->size = size;
    if (moved->prev != nullptr)
      moved->prev->next = moved;
    else
      run.large = moved;
    if (moved->next != nullptr) moved->next->prev = moved;
    return moved + 1;
  }
  // A small block's header holds the size asked for before its class size.
  const std::size_t used =
      old <= Run::kSmallMax ? loadWord(static_cast<unsigned char*>(ptr) - 2 * sizeof old) : old;
  if (old <= Run::kSmallMax && size <= old) {  // fits its class
    storeWord(static_cast<unsigned char*>(ptr) - 2 * sizeof old, size);
    ASAN_POISON_MEMORY_REGION(ptr, old);
    ASAN_UNPOISON_MEMORY_REGION(ptr, size);
    return ptr;
  }
  void* fresh = allocate(udata, size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, std::min<std::size_t>(used, size));
  deallocate(udata, ptr);
  return fresh;
}

// Frees everything the script's heap still holds.
void releaseHeap(Run& run) {
  while (run.large != nullptr) largeFree(run, run.large + 1);
  for (void* chunk : run.chunks) {
    ASAN_UNPOISON_MEMORY_REGION(chunk, Run::kChunkBytes);
    std::free(chunk);
    release(run, Run::kChunkBytes);
  }
  run.chunks.clear();
}

// ---- Stack -------------------------------------------------------------------

// The engine's stack floor for this thread, a quarter of the stack (at least
// 64 KiB) above its lowest address: room for the engine's frames between two
// checks, error handling and our helpers. Found once per thread: for the
// main thread the C library reads it from /proc, which a confined process
// can no longer open (prepareEngine).
std::uintptr_t stackFloorOfThisThread() {
  thread_local const std::uintptr_t floor = [] {
    std::uintptr_t found = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return found;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
      found = reinterpret_cast<std::uintptr_t>(low) + std::max<std::size_t>(size / 4, 64 * 1024);
    pthread_attr_destroy(&attr);
    return found;
  }();
  return floor;
}

// Sets the engine's stack floor for this thread, and the script whose
// deadline the same check looks at, for one step.
class StackFloor {
 public:
  explicit StackFloor(const engine::Budget& budget)
      : previous_(engine::stackFloor), previousBudget_(engine::activeBudget) {
    engine::activeBudget = &budget;
    engine::stackFloor = stackFloorOfThisThread();
  }
  ~StackFloor() {
    engine::stackFloor = previous_;
    engine::activeBudget = previousBudget_;
  }
  StackFloor(const StackFloor&) = delete;
  StackFloor& operator=(const StackFloor&) = delete;

 private:
  std::uintptr_t previous_;
  const engine::Budget* previousBudget_;
};

// ---- Native helpers ------------------------------------------------------------

Run& runOf(duk_context* ctx) {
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

std::string joined(const std::vector<std::string>& items) {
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
  if (host.empty() || host.size() > kMaxHostName || run.lookups.size() >= kMaxLookups ||
      engine::pastDeadline(static_cast<engine::Budget*>(&run)) || !run.host.lookupHost)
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
  Run& run = runOf(ctx);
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
  Run& run = runOf(ctx);
  pushText(ctx, joined(lookUp(run, argument(ctx, 0))));
  return 1;
}

duk_ret_t myIpAddress(duk_context* ctx) {
  for (const auto& address : localAddresses(runOf(ctx))) {
    if (isIPv4Address(address)) {
      pushText(ctx, address);
      return 1;
    }
  }
  duk_push_string(ctx, "127.0.0.1");
  return 1;
}

duk_ret_t myIpAddressEx(duk_context* ctx) {
  pushText(ctx, joined(localAddresses(runOf(ctx))));
  return 1;
}

duk_ret_t isInNetEx(duk_context* ctx) {
  Run& run = runOf(ctx);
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
  const Run& run = runOf(ctx);
  // Past the deadline the script stops here rather than at the engine's next
  // check, which a loop of long calls may not reach for seconds.
  if (engine::pastDeadline(static_cast<const engine::Budget*>(&run))) return DUK_RET_RANGE_ERROR;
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
  Run& run = runOf(ctx);
  if (run.alerts >= kMaxAlerts || !run.host.alert) return 0;
  ++run.alerts;
  duk_size_t length = 0;
  const char* text = duk_safe_to_lstring(ctx, 0, &length);
  run.host.alert(std::string_view(text, std::min<std::size_t>(length, kMaxAlertBytes)));
  return 0;
}

duk_ret_t now(duk_context* ctx) {
  const Run& run = runOf(ctx);
  const auto moment = run.host.now ? run.host.now() : std::chrono::system_clock::now();
  duk_push_number(ctx, static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               moment.time_since_epoch())
                                               .count()));
  return 1;
}

const duk_function_list_entry kNatives[] = {
    {"dnsResolve", dnsResolve, 1},   {"dnsResolveEx", dnsResolveEx, 1},
    {"myIpAddress", myIpAddress, 0}, {"myIpAddressEx", myIpAddressEx, 0},
    {"isInNetEx", isInNetEx, 2},     {"sortIpAddressList", sortIpAddressList, 1},
    {"shExpMatch", shExpMatch, 2},   {"alert", alert, 1},
    {nullptr, nullptr, 0},
};

// ---- The run -----------------------------------------------------------------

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
    duk_put_function_list(ctx, -1, kNatives);
    const std::string& bytecode =
        step.helpers == Step::Helpers::bytecode ? helpersBytecode() : std::string();
    if (!bytecode.empty()) {
      std::memcpy(duk_push_fixed_buffer(ctx, bytecode.size()), bytecode.data(), bytecode.size());
      duk_load_function(ctx);
    } else {
      duk_compile_lstring(ctx, DUK_COMPILE_FUNCTION, helpersScript.data(), helpersScript.size());
    }
    duk_dup(ctx, -2);
    duk_push_c_function(ctx, now, 0);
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
  else if (run.heapLimitHit)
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

  ~State() { releaseHeap(run); }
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
  run.heapLimit = limits.heapBytes;
  StackFloor stackFloor(run);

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
  run.heapLimitHit = false;
  StackFloor stackFloor(run);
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
        engine::pastDeadline(static_cast<const engine::Budget*>(&run)) || run.heapLimitHit;
    return util::fail(std::move(error));
  } catch (const std::exception& fatal) {
    state.spent = true;
    return util::fail(engineFailed(fatal));
  }
}

void prepareEngine() {
  stackFloorOfThisThread();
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
