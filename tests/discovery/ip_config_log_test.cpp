// The two log lines of the IP configuration log, with fixture programs
// named `ip` in a PATH of the test's own.
#include "discovery/ip_config_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_process.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::writeFile;

class LogIPConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  void writeIp(const std::string& body) {
    writeFile(dir_.file("ip"), "#!/bin/sh\n" + body);
    ::chmod(dir_.file("ip").c_str(), 0755);
  }

  TempDir dir_;
  std::string oldPath_;
};

TEST_F(LogIPConfigTest, OutputGoesToOneDevLineAsItIs) {
  writeIp("printf 'eth0: \\303\\251\\n'; printf 'warn\\n' >&2; printf 'last'\n");
  LogCapture log;
  logIPConfig();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind(
          "DEV: IPConfig out put:\neth0: \xC3\xA9\nwarn\nlast\n {\"src\":\"ip_config_log.cpp:", 0),
      0u)
      << lines[0];
}

TEST_F(LogIPConfigTest, MissingProgramIsOneErrorLine) {
  LogCapture log;
  logIPConfig();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"ERROR: Failed to execute ipconfig /all, error exec: \"ip\": "
                                      "executable file not found in $PATH"}));
}

TEST_F(LogIPConfigTest, NonZeroExitDropsTheOutput) {
  writeIp("echo secret-output; exit 2\n");
  LogCapture log;
  logIPConfig();
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{"ERROR: Failed to execute ipconfig /all, error exit status 2"}));
}

}  // namespace
}  // namespace discovery
