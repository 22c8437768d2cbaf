// The real binary on a full disk: a tmpfs too small for the answer, mounted
// in the test's own mount namespace. Every writer must leave the earlier
// output file byte for byte as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "demo-print-server/https_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;

// A tmpfs of `size` on `folder` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
    std::filesystem::create_directory(folder);
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

TEST(OutputFilesE2E, FullDiskLeavesTheEarlierOutputFileAsItWas) {
  TempDir dir;
  SmallDisk disk(dir.file("disk"), "64k");
  ASSERT_TRUE(disk.mounted()) << disk.error() << " (run in a namespace: scripts/in-netns)";

  // Answers far bigger than the disk.
  const std::string bigURL = "https://print.example/" + std::string(256 * 1024, 'u');
  std::string bigList = "[";
  for (int i = 0; i < 3000; ++i) {
    bigList += fmt::format("{}{{\"name\":\"P{}\",\"description\":\"{}\"}}", i ? "," : "", i,
                           std::string(100, 'd'));
  }
  bigList += "]";
  demoserver::HttpsServer server([&](const demoserver::Request& r) {
    if (r.path == "/printers") return demoserver::Response::json(200, bigList);
    return demoserver::Response::text(200, bigURL);
  });
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"-command", "getURL", "-printer", "P", "-serverName", server.hostPort()}, 20},
      {{"-command", "getMultiURL", "-printerServerPair",
        fmt::format("{{Printer:A,Server:{0}}},{{Printer:B,Server:{0}}}", server.hostPort())},
       1},
      {{"-hardcodedServer", server.hostPort()}, 1},
  };
  const std::string out = dir.file("disk/printers.out");
  const std::string earlier = "earlier output\n\xEF\xBB\xBF\r\n";
  for (const auto& c : cases) {
    testsupport::writeFile(out, earlier);
    std::vector<std::string> argv = {testsupport::binaryPath(), "-out", out, "-logFile",
                                     dir.file("run.log")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::runProcess(argv, dir.path(), {}, 60s);
    const std::string log = readFile(dir.file("run.log"));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << "\n" << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(readFile(out), earlier) << c.args[1];
    // Nothing else is left on the disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("disk")),
                            std::filesystem::directory_iterator()),
              1)
        << c.args[1];
  }
}

}  // namespace
