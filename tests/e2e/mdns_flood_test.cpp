// listPrinters while an attacker on the link floods it with mDNS
// announcements (tests/e2e/mdns_flood.cpp). Every announced host is an
// address that swallows packets, so each request it starts hangs until its
// 30-s limit: the worst case for threads. The real binary runs the whole
// collection while the test samples its threads and resident memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "candidates/mdns_discovery.h"
#include "support/netns.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;

// The run's budget under the flood.
constexpr long kMaxThreads = 128;
constexpr long kMaxResidentKB = 128 * 1000;

// Beyond these the test stops the program at once: a run without its limits
// would take thousands of threads and gigabytes from the shared machine.
constexpr long kStopThreads = 2048;
constexpr long kStopResidentKB = 512 * 1000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve terabytes of address space and keep freed memory in
// quarantine: no address-space limit, and resident memory is theirs to judge.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address that the flood's hosts resolve to: routed out of one end of a
// veth pair to a link address that nobody holds, so the other end drops
// every frame and a connection attempt never ends.
constexpr const char* kSwallowingAddress = "10.99.0.2";

struct Peaks {
  std::atomic<long> threads{0};
  std::atomic<long> residentKB{0};
  std::atomic<bool> stopped{false};
};

// "Threads:" and "VmHWM:" (peak resident set, in kB) of /proc/<pid>/status;
// false once the process is gone.
bool readStatus(pid_t pid, long& threads, long& peakKB) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "Threads:") threads = value, any = true;
    if (key == "VmHWM:") peakKB = value;
  }
  return any;
}

class MdnsFloodE2E : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testsupport::NetnsScope::addSwallowingAddress(kSwallowingAddress, &error))
        << error << " (run in a namespace: scripts/in-netns)";
  }
  testsupport::TempDir dir_;
};

TEST_P(MdnsFloodE2E, RunEndsAsTheCollectorDecidesWithinItsBudget) {
  // Servers of their own, which the run asks each once: a port each.
  testsupport::BackgroundProcess flood({testsupport::siblingProgram("mdns-flood"), "--mode",
                                        GetParam(), "--address", kSwallowingAddress, "--ports",
                                        "5000", "--rate", "5000"});
  ASSERT_GT(flood.pid(), 0);

  Peaks peaks;
  std::thread sampler;
  testsupport::ProcessHooks hooks;
  // A run within its budget needs far less; one that makes thousands of
  // threads runs out of it, and shows what happens then.
  if (!kSanitized) hooks.addressSpaceLimit = 1ull << 30;
  hooks.started = [&](pid_t pid) {
    sampler = std::thread([&peaks, pid] {
      long threads = 0, peakKB = 0;
      while (readStatus(pid, threads, peakKB)) {
        if (threads > peaks.threads) peaks.threads = threads;
        if (peakKB > peaks.residentKB) peaks.residentKB = peakKB;
        if (threads > kStopThreads || peakKB > kStopResidentKB) {
          peaks.stopped = true;
          ::kill(pid, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  };
  const auto r = testsupport::runProcess(
      {testsupport::binaryPath(), "-zklog.dev", "-logFile", dir_.file("run.log")}, dir_.path(), {},
      90s, hooks);
  if (sampler.joinable()) sampler.join();
  const std::string log = testsupport::readFile(dir_.file("run.log"));

  EXPECT_FALSE(peaks.stopped) << "stopped by the test at " << peaks.threads << " threads, "
                              << peaks.residentKB << " kB";
  EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exitCode, 15) << log.substr(0, 4000);
  EXPECT_NE(log.find("SUPPORT: Didn't find any printers after 20 seconds, will wait more"),
            std::string::npos)
      << log.substr(0, 4000);
  // The flood was heard: every place that one announcing host may hold was taken.
  size_t asked = 0;
  const std::string askedLine = std::string("DEV: getting printers from \"") + kSwallowingAddress;
  for (size_t at = log.find(askedLine); at != std::string::npos; at = log.find(askedLine, at + 1))
    ++asked;
  EXPECT_GE(asked, discovery::kMaxMDNSRequestsPerSource);
  // The flood ran the whole time.
  EXPECT_TRUE(flood.running());
  EXPECT_LE(peaks.threads, kMaxThreads);
  if (!kSanitized) {
    EXPECT_LE(peaks.residentKB, kMaxResidentKB);
  }
  // Nothing failed on the way: the only ERROR lines are the verdict's.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ERROR: ") && line.find("Could not find a working server") == line.npos &&
        line.find("error : server not found") == line.npos) {
      ADD_FAILURE() << line;
      break;
    }
  }
  std::printf("peak threads %ld, peak resident %ld kB\n", peaks.threads.load(),
              peaks.residentKB.load());
}

INSTANTIATE_TEST_SUITE_P(Flood, MdnsFloodE2E, testing::Values("unique", "flap"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
