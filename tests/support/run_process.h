// Runs a program to its end and captures what it printed, for tests of the
// real binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed or timed out
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  long peakRssKiB = 0;  // the child's largest resident set (wait4's ru_maxrss)
};

// Optional extras of a run.
struct ProcessHooks {
  // The child's address-space limit in bytes (RLIMIT_AS); 0 leaves it as is.
  uint64_t addressSpaceLimit = 0;
  // Called in this process right after the child has started.
  std::function<void(pid_t)> started;
};

// Runs `argv` (argv[0] a path) in `workDir`, standard input the null device.
// `env` entries ("NAME=value") are added to this process's environment,
// replacing a variable of the same name; an entry "NAME" removes one.
// The program is killed after `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir = ".",
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const ProcessHooks& hooks = {});

// The built printer-discovery binary (from the PD_BINARY variable).
std::string binaryPath();

// A program built beside the running test program (tests/e2e/mdns-flood).
std::string siblingProgram(const std::string& name);

// A program that runs beside the test (an attacker on the link, say),
// standard input and output the null device, killed and reaped by the
// destructor.
class BackgroundProcess {
 public:
  // Starts `argv` (argv[0] a path); pid() is -1 when it could not start.
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  // True while it has not ended.
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A fresh empty folder under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Puts `content` in place of the system file `target` (/etc/hosts,
// /etc/resolv.conf) for this mount namespace only, by binding a copy kept in
// `dir` over it. Tests that call it run under scripts/in-netns.
testing::AssertionResult replaceSystemFile(const TempDir& dir, const std::string& target,
                                           const std::string& content);

}  // namespace testsupport
