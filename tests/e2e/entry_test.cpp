// The real binary: options, log file and exit codes.
#include <gtest/gtest.h>

#include "support/run_process.h"

namespace {

using testsupport::binaryPath;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::TempDir;

// The list is taken by value, so the caller's arguments stay unchanged. The program path goes in
// front as argv[0]: {"-h"} becomes {binary, "-h"}.
std::vector<std::string> withBinary(std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath());
  return args;
}

TEST(EntryTest, ParseErrorsAndHelpEndWithCodeTwoAndNoLogFile) {
  const std::vector<std::vector<std::string>> cases = {
      {"-nope"}, {"-command"}, {"---x"}, {"-zklog.dev=maybe"}, {"-h"}, {"-help"}, {"--help"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    // The log option comes before the bad one, so its path has already been read when parsing
    // fails. A missing run.log then shows that the file is opened only after the whole command
    // line is accepted.
    std::vector<std::string> argv = {"-logFile", "run.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(withBinary(argv), dir.path());
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.err.find("-printerServerPair string"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("log file path, defaults to stdout"), std::string::npos);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testsupport::fileExists(dir.file("run.log"))) << args[0];
    EXPECT_FALSE(testsupport::fileExists(dir.file("printers.out")));
  }
}

TEST(EntryTest, UnknownCommandRunsNothingLogsNothingAndSucceeds) {
  // "GETURL" differs from the real getURL only in case, so this also pins that command names are
  // matched case-sensitively.
  for (const std::string command : {"listprinters", "", "GETURL"}) {
    TempDir dir;
    const auto r = runProcess(withBinary({"-command", command, "-logFile", "run.log"}), dir.path());
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir.file("run.log")), "");
    EXPECT_FALSE(testsupport::fileExists(dir.file("printers.out")));
  }
}

TEST(EntryTest, ExistingLogFileIsEmptied) {
  TempDir dir;
  // The command "none" logs nothing, so any byte left in run.log would come from these 10000.
  // Opening the file for append would fail here.
  testsupport::writeFile(dir.file("run.log"), std::string(10000, 'o'));
  const auto r = runProcess(withBinary({"-logFile", "run.log", "-command", "none"}), dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(dir.file("run.log")), "");
}

TEST(EntryTest, LogFileInMissingFolderFallsBackToStandardOutput) {
  TempDir dir;
  const auto r = runProcess(
      withBinary({"-logFile", dir.file("missing/run.log"), "-command", "nothing"}), dir.path());
  EXPECT_EQ(r.exitCode, 0);
  // The expected text stops after "main.cpp:" because a source line number follows, which moves
  // with each edit there. The match at position 0 also rules out any output before the error.
  const std::string want = "ERROR: failed to open the log file: " + dir.file("missing/run.log") +
                           " Error: open " + dir.file("missing/run.log") +
                           ": No such file or directory {\"src\":\"main.cpp:";
  EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(EntryTest, CommandErrorIsLoggedOnceAndMappedToItsCode) {
  // An unreachable server name is refused before anything is sent.
  TempDir dir;
  // No -logFile is given, so the log arrives on standard output and is looked for in r.out.
  const auto r = runProcess(withBinary({"-zklog.level", "error", "-command", "getURL",
                                        "-serverName", "bad name", "-printer", "p"}),
                            dir.path());
  EXPECT_EQ(r.exitCode, 16) << r.out;
  EXPECT_NE(r.out.find("ERROR: error : http query for get url failed {\"src\":"), std::string::npos)
      << r.out;
  // With logging off the exit code must still be 16: the code comes from the error, not from what
  // was logged.
  const auto quiet = runProcess(
      withBinary({"-zklog.level", "none", "-command", "getURL", "-serverName", "bad name"}),
      dir.path());
  EXPECT_EQ(quiet.exitCode, 16);
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
