// The proxy-script worker with test-only steps, for the tests of its
// confinement; never installed, and no step of it is in the installed
// worker. Each step is named by the question's URL ("test:open-file",
// "test:socket", "test:spawn", "test:exec", "test:allocate", "test:hang"),
// or, to run as soon as the script has been read, by the script's first
// line ("// test:open-file"). After a step the worker goes on as usual, so
// a step that was not stopped shows in the script's answer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "pacworker/worker.h"

// Under the sanitizers, an allocation refused at the address-space limit
// returns null as it does in the normal build, instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

void openFile() { ::open("/proc/self/status", O_RDONLY); }

void step(std::string_view name) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  if (name == "test:open-file") {
    openFile();
  } else if (name == "test:socket") {
    ::socket(AF_INET, SOCK_DGRAM, 0);
  } else if (name == "test:spawn") {
    pid_t pid = 0;
    ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp);
  } else if (name == "test:exec") {
    ::execve(argv[0], argv, envp);
  } else if (name == "test:allocate") {
    // 2 GiB in blocks of 1 MiB, one byte of each touched: far past the
    // worker's limit, yet with no limit almost nothing of it is resident.
    std::vector<char*> blocks;
    blocks.reserve(2048);
    for (int i = 0; i < 2048; ++i) {
      auto* block = static_cast<volatile char*>(std::malloc(1 << 20));
      if (block == nullptr) throw std::bad_alloc();
      block[0] = 1;
      blocks.push_back(const_cast<char*>(block));
    }
    for (char* block : blocks) std::free(block);
  } else if (name == "test:hang") {
    // Busy for ever, and no system call to be stopped at.
    volatile unsigned spins = 0;
    for (;;) spins = spins + 1u;
  }
}

}  // namespace

int main(int argc, char** argv) {
  pacworker::WorkerHooks hooks;
  hooks.scriptRead = [](std::string_view script) {
    if (script.rfind("// test:open-file", 0) == 0) openFile();
  };
  hooks.questionRead = step;
  return pacworker::runWorker(argc, argv, hooks);
}
