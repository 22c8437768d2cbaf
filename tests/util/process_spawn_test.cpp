// The program starter (Linux): what a started program gets of this
// process's signal settings and environment, as the proxy-script worker
// relies on, seen from inside the started program.
#include "util/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace util {
namespace {

// Starts `request` with its standard output into a pipe; what it wrote,
// once it ended with status 0.
std::string outputOf(SpawnRequest request) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "pipe failed";
  request.fileActions.push_back(FileAction::duplicate(pipe[1], STDOUT_FILENO));
  const auto pid = spawnProgram(request);
  ::close(pipe[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; pid && (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  if (!pid) return "spawn failed: " + pid.error().text();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : "failed: " + output;
}

// Whether `signal` is in the set that a line of /proc/self/status (as the
// started program saw it) shows in hexadecimal, as "SigBlk:\t0000000000000200".
bool inSet(const std::string& status, const std::string& name, int signal) {
  const size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return false;
  const unsigned long long set = std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  return (set >> (signal - 1)) & 1;
}

// Blocks SIGUSR1 and ignores SIGUSR2 in this thread for the life of the
// object, as a program that does so around a start would.
class ScopedSignals {
 public:
  ScopedSignals() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &oldUsr2_);
  }
  ~ScopedSignals() {
    sigaction(SIGUSR2, &oldUsr2_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  sigset_t oldMask_;
  struct sigaction oldUsr2_ {};
};

TEST(SpawnProgram, SignalSettingsKeptOrReset) {
  const ScopedSignals signals;
  struct Case {
    bool defaultSignals, fromLastingThread;
  };
  // The last as the proxy-script worker is started.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SpawnRequest request;
    request.path = "/bin/cat";
    request.argv = {"cat", "/proc/self/status"};
    request.defaultSignals = c.defaultSignals;
    request.fromLastingThread = c.fromLastingThread;
    const std::string status = outputOf(request);
    ASSERT_NE(status.find("\nSigBlk:"), std::string::npos) << status;
    EXPECT_EQ(inSet(status, "SigBlk", SIGUSR1), !c.defaultSignals) << c.fromLastingThread;
    EXPECT_EQ(inSet(status, "SigIgn", SIGUSR2), !c.defaultSignals) << c.fromLastingThread;
  }
}

TEST(SpawnProgram, EnvironmentGivenOrInherited) {
  ASSERT_EQ(::setenv("PD_SPAWN_TEST", "inherited", 1), 0);
  SpawnRequest request;
  request.path = "/usr/bin/env";
  request.argv = {"env"};
  EXPECT_NE(outputOf(request).find("PD_SPAWN_TEST=inherited\n"), std::string::npos);

  request.environment = std::vector<std::string>{"ONLY=this"};
  EXPECT_EQ(outputOf(request), "ONLY=this\n");
  request.environment.emplace();
  EXPECT_EQ(outputOf(request), "");
  ::unsetenv("PD_SPAWN_TEST");
}

TEST(SpawnProgram, FailuresAreTheSystemsText) {
  SpawnRequest request;
  request.path = "/nonexistent/program";
  request.argv = {"program"};
  for (const bool lasting : {false, true}) {
    request.fromLastingThread = lasting;
    const auto pid = spawnProgram(request);
    ASSERT_FALSE(pid) << lasting;
    EXPECT_EQ(pid.error().text(), "No such file or directory") << lasting;
  }
}

}  // namespace
}  // namespace util
