#include "proxy_script/worker_sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace proxy_script {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

util::Error systemError(const std::string& doing, int err) {
  return util::Error::New(doing + ": " + std::strerror(err));
}

// What the process has mapped now, in bytes: under a sanitizer that is
// terabytes of reserved shadow, so the limit is set on top of it.
util::Expected<std::size_t> mappedBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(systemError("open /proc/self/statm", errno));
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  unsigned long long pages = 0;
  if (n <= 0 || std::sscanf(text, "%llu", &pages) != 1)
    return util::fail(util::Error::New("cannot read /proc/self/statm"));
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

util::Status limit(int resource, const char* name, rlim_t value) {
  const rlimit bound{value, value};
  if (::setrlimit(resource, &bound) != 0)
    return util::fail(systemError(std::string("setrlimit ") + name, errno));
  return util::ok();
}

util::Status limitResources(const SandboxLimits& limits) {
  const auto mapped = mappedBytes();
  if (!mapped) return util::fail(mapped.error());
  struct Limit {
    int resource;
    const char* name;
    rlim_t value;
  };
  for (const Limit& l : {
           Limit{RLIMIT_AS, "RLIMIT_AS", *mapped + limits.addressSpaceBytes},
           Limit{RLIMIT_CPU, "RLIMIT_CPU", static_cast<rlim_t>(limits.cpuTime.count())},
           Limit{RLIMIT_NPROC, "RLIMIT_NPROC", 0},
           Limit{RLIMIT_NOFILE, "RLIMIT_NOFILE", 0},
           Limit{RLIMIT_FSIZE, "RLIMIT_FSIZE", 0},
           Limit{RLIMIT_CORE, "RLIMIT_CORE", 0},
       }) {
    if (auto set = limit(l.resource, l.name, l.value); !set) return set;
  }
  return util::ok();
}

// Frees the filter context on every way out.
struct FilterContext {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  ~FilterContext() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
};

util::Status installFilter() {
  FilterContext filter;
  if (filter.ctx == nullptr) return util::fail(util::Error::New("seccomp_init failed"));
  // A system call of another architecture (the 32-bit ones) is not let
  // through by a rule written for this one.
  int rc = seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  auto allow = [&](int call) {
    if (rc == 0) rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ALLOW, call, 0);
  };
  // Allowed when argument `index` masked with `mask` is `value`. (The
  // SCMP_A* macros leave a field to its default, which clang warns of.)
  auto allowWhen = [&](int call, unsigned index, scmp_datum_t mask, scmp_datum_t value) {
    const scmp_arg_cmp test{index, SCMP_CMP_MASKED_EQ, mask, value};
    if (rc == 0) rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ALLOW, call, 1, test);
  };
  constexpr scmp_datum_t kWhole = ~scmp_datum_t{0};
  // The socket to the program, and no other descriptor.
  allowWhen(SCMP_SYS(read), 0, kWhole, programSocket);
  allowWhen(SCMP_SYS(write), 0, kWhole, programSocket);
  // Memory, never executable: the interpreter needs no code of its own
  // making, and an attacker's code would need it. No mprotect either, so
  // what is mapped keeps its protection (read-only relocations stay so).
  allow(SCMP_SYS(brk));
  allowWhen(SCMP_SYS(mmap), 2, PROT_EXEC, 0);
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));
  allow(SCMP_SYS(madvise));
  // The clock, where the vDSO falls back on the kernel.
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(gettimeofday));
  allow(SCMP_SYS(time));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
  if (kSanitizerBuild) {
    // The sanitizers' runtime in the test builds: AddressSanitizer asks for
    // the signal stack before every throw and no-return call (a query, which
    // changes nothing). The normal build's filter is without these.
    allowWhen(SCMP_SYS(sigaltstack), 0, kWhole, 0);
  }
  if (rc != 0) return util::fail(systemError("seccomp_rule_add", -rc));
  if (rc = seccomp_load(filter.ctx); rc != 0) return util::fail(systemError("seccomp_load", -rc));
  return util::ok();
}

}  // namespace

util::Status dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return util::fail(systemError("prctl PR_SET_PDEATHSIG", errno));
  if (::getppid() != parent)
    return util::fail(util::Error::New("the program that started this process has ended"));
  return util::ok();
}

util::Status confine(const SandboxLimits& limits) {
  if (::close_range(programSocket + 1, ~0u, 0) != 0)
    return util::fail(systemError("close_range", errno));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return util::fail(systemError("prctl PR_SET_NO_NEW_PRIVS", errno));
  if (auto limited = limitResources(limits); !limited) return limited;
  return installFilter();
}

}  // namespace proxy_script
