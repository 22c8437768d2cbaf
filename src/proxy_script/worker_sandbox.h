// The confinement of the process that runs the user's proxy
// auto-configuration script: code from the network, in an interpreter
// written in C. Should a flaw of the interpreter let a script run code of
// its own, that code finds a process that can read and write the one socket
// it shares with the program, manage its memory and read the clock, and
// nothing else: no file, no network, no other process, not even its own
// descriptors beyond that socket. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "util/expected.h"

namespace proxy_script {

// The descriptor of the socket to the program.
inline constexpr int programSocket = 0;

struct SandboxLimits {
  // Address space on top of what the process has mapped when it confines
  // itself: the script's heap (32 MiB) and room for the messages and the
  // C library's own blocks.
  std::size_t addressSpaceBytes = 96u << 20;
  // CPU time over the process's life: the program ends a question at its
  // deadline, so this only backs that up (a program stopped in a debugger,
  // say); a discovery run lasts at most 60 s.
  std::chrono::seconds cpuTime{60};
};

// Asks the kernel to kill this process when the thread that started it
// ends, then checks that `parent` (the program's process) has not ended
// already: a death before the request would not be signalled.
util::Status dieWithParent(pid_t parent);

// Confines this process, in this order: every descriptor but the socket
// closed; no privileges to gain (no_new_privs); resource limits (address
// space, CPU time, no new processes, no new descriptors, no bytes written to
// files, no core dump); a system-call filter that allows reading and writing
// the socket, brk, mmap without PROT_EXEC, munmap, mremap, madvise, the
// clock, and exit. Any other system call kills the process
// (SIGSYS). Fails when a step cannot be done; the caller then ends.
util::Status confine(const SandboxLimits& limits);

}  // namespace proxy_script
