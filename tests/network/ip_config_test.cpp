// The IP configuration command and its runner, with fixture programs named
// `ip` in a PATH of the test's own.
#include "network/ip_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/run_process.h"

namespace network {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied before setenv runs, since changing the variable may invalidate the
    // pointer getenv returned. A null result, for an unset PATH, leaves old_ empty.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The interpreter is named by its absolute path, so the script starts even when PATH holds nothing
// but a test directory.
void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(IPConfigCommand, IsIpAddressShow) {
  const Command command = GetIPConfigCommand();
  EXPECT_EQ(command.program, "ip");
  EXPECT_EQ(command.args, (std::vector<std::string>{"address", "show"}));
}

TEST(IPConfigCommand, RealProgramRuns) {
  // Skips only if neither location has an executable `ip`.
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
    GTEST_SKIP() << "iproute2 is not installed";
  }
  ScopedPath path("/usr/sbin:/sbin:/usr/bin:/bin");
  auto out = CombinedOutput(GetIPConfigCommand());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("lo"), std::string::npos) << *out;
}

TEST(CombinedOutput, BothStreamsInOrderAndStdinIsEmpty) {
  TempDir dir;
  writeScript(dir.file("ip"),
              "printf 'out1\\n'; printf 'err1\\n' >&2; printf 'out2\\n'\n"
              "if read -r line; then echo \"stdin:$line\"; fi\n"
              "echo \"args:$*\"\n");
  // Empty and relative entries around the real one are skipped.
  ScopedPath path("::relative:" + dir.path() + ":");
  auto out = CombinedOutput(GetIPConfigCommand());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The missing "stdin:" line shows that read met end of file at once. "err1" between the two
  // "out" lines shows that stderr was merged in the order written, not appended after stdout.
  EXPECT_EQ(*out, "out1\nerr1\nout2\nargs:address show\n");
}

TEST(CombinedOutput, Failures) {
  TempDir empty;
  TempDir scripts;
  // The output before the exit does not show up in the error text, which is just "exit status 3".
  writeScript(scripts.file("ip"), "echo partial; exit 3\n");
  TempDir killed;
  // $$ is the shell's own process id, so the child ends by SIGKILL and has no exit status to
  // report.
  writeScript(killed.file("ip"), "kill -9 $$\n");
  TempDir work;  // an `ip` in the working directory is never found
  writeScript(work.file("ip"), "echo found\n");
  TempDir noFormat;  // executable, but neither a program nor a script
  writeFile(noFormat.file("ip"), "");
  ::chmod(noFormat.file("ip").c_str(), 0755);
  writeFile(empty.file("notexec"), "");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {empty.path(), "exec: \"ip\": executable file not found in $PATH"},
      {"", "exec: \"ip\": executable file not found in $PATH"},
      {".:ip-dir:" + empty.path(), "exec: \"ip\": executable file not found in $PATH"},
      {scripts.path(), "exit status 3"},
      {killed.path(), "signal: killed"},
      {noFormat.path(), "fork/exec " + noFormat.file("ip") + ": Exec format error"},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From here an empty or "." entry would lead to the `ip` in work. Running it would succeed with
  // "found" and fail the has_value check below.
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  for (const auto& c : cases) {
    // Scoped to one iteration, so PATH is put back before the next case sets its own.
    ScopedPath path(c.path);
    auto out = CombinedOutput(GetIPConfigCommand());
    ASSERT_FALSE(out.has_value()) << c.path << ": " << *out;
    EXPECT_EQ(out.error().text(), c.error) << c.path;
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace network
