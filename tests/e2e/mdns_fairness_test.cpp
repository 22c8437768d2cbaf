// No host on the link can starve a discovery run, keep it from ending, or
// get another host's server asked again. The real binary runs while an
// attacker program (tests/e2e/mdns_flood.cpp) sends from 127.0.0.2 and a
// good print server is announced from 127.0.0.1: the good server is asked
// within about a second of its announcement, once however often it is
// announced, and the run ends within its bound, with the printers found by
// then, each once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo-print-server/https_server.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Routed out of one end of a veth pair to a link address that nobody holds:
// a connection there is never answered nor refused.
constexpr const char* kSwallowingAddress = "10.99.0.2";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds start and hand over slower, and a browser that cannot
// read as fast as the flood comes loses datagrams in the kernel, the good
// server's among them: their flood is slower. A sanitized program spends
// about a millisecond of CPU on each flood datagram, so at 1000 a second
// it has no room left on a two-core machine that also runs the flood and
// the servers, and a short pause of its reader loses the announcement; at
// 500 it uses about 60 % of one core. The flood still passes every share
// and bound of the browser many times over within the run.
constexpr auto kAskedWithin = 2500ms;
constexpr const char* kFloodRate = "500";
#else
constexpr auto kAskedWithin = 1500ms;
constexpr const char* kFloodRate = "5000";
#endif

struct Attack {
  const char* name;
  std::vector<std::string> flood;  // the attacker's arguments; "PORT" is the good server's port
  std::optional<std::chrono::milliseconds> goodAt;     // when the good server is announced
  std::optional<std::chrono::milliseconds> goodEvery;  // and announced again after that
  std::chrono::seconds atLeast;
  std::chrono::seconds atMost;
};

std::ostream& operator<<(std::ostream& out, const Attack& a) { return out << a.name; }

const Attack kAttacks[] = {
    // 40 servers that never answer, within the run's first second, then a good one.
    {"SilentServersThenAGoodOne",
     {"--mode", "unique", "--address", kSwallowingAddress, "--ports", "40", "--rate", "40",
      "--count", "40"},
     1500ms,
     std::nullopt,
     0s,
     25s},
    // New silent servers without pause for the whole run, a good one among them.
    {"NonStopSilentFloodWithAGoodOne",
     {"--mode", "unique", "--address", kSwallowingAddress, "--ports", "5000", "--rate", kFloodRate},
     2000ms,
     std::nullopt,
     0s,
     75s},
    // The same flood while the good server is announced again every few
    // seconds, as a responder does: it is asked once, its list ends the
    // collection's first quiet period as without the flood.
    {"NonStopFloodWhileTheGoodServerIsAnnouncedAgain",
     {"--mode", "unique", "--address", kSwallowingAddress, "--ports", "5000", "--rate", kFloodRate},
     1500ms,
     3000ms,
     0s,
     25s},
    // A new valid server every four seconds for longer than the bound, each
    // at an address of its own: each of its lists would start the quiet
    // period afresh.
    {"ANewValidServerEveryFewSeconds",
     {"--mode", "every", "--address", "127.0.0.1", "--addresses", "200", "--port", "PORT",
      "--every", "4"},
     std::nullopt,
     std::nullopt,
     59s,
     72s},
};

class MdnsFairnessE2E : public testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testsupport::NetnsScope::addSwallowingAddress(kSwallowingAddress, &error))
        << error << " (run in a namespace: scripts/in-netns)";
  }
  // The attacker's arguments with its source address and the good server's port.
  static std::vector<std::string> attackerArgs(std::vector<std::string> flood, uint16_t goodPort) {
    for (auto& a : flood) {
      if (a == "PORT") a = std::to_string(goodPort);
    }
    flood.insert(flood.begin(), {testsupport::siblingProgram("mdns-flood"), "--from", "127.0.0.2"});
    return flood;
  }

  testsupport::TempDir dir_;
};

TEST_P(MdnsFairnessE2E, TheGoodServerIsAskedAndTheRunEnds) {
  const Attack& attack = GetParam();
  std::mutex mu;
  std::vector<Clock::time_point> requests;
  demoserver::HttpsServer good(
      [&](const demoserver::Request&) {
        {
          std::lock_guard lock(mu);
          requests.push_back(Clock::now());
        }
        return demoserver::Response::json(200, R"([{"name":"Good","description":"d"}])");
      },
      demoserver::ServerOptions{"0.0.0.0"});
  std::string error;
  ASSERT_TRUE(good.start(&error)) << error;

  // The good server's own responder, from 127.0.0.1: it answers every
  // query once the server is up, and announces it at `goodAt`.
  testsupport::Announcement announcement;
  announcement.instance = "Good";
  announcement.host = "good.local.";
  announcement.ipv4 = "127.0.0.1";
  announcement.port = good.port();
  testsupport::MdnsResponder responder;
  ASSERT_EQ(responder.error(), "");
  std::atomic<bool> announced{false};
  Clock::time_point announcedAt;
  if (attack.goodAt) {
    responder.answerQueries([&](const testsupport::HeardQuery& q) {
      std::vector<std::vector<uint8_t>> out;
      if (announced && q.family == testsupport::IpFamily::V4)
        out.push_back(testsupport::buildAnnouncement(announcement));
      return out;
    });
  }

  testsupport::BackgroundProcess attacker(attackerArgs(attack.flood, good.port()));
  ASSERT_GT(attacker.pid(), 0);
  std::thread announcer;
  std::atomic<bool> over{false};
  testsupport::ProcessHooks hooks;
  hooks.started = [&](pid_t) {
    if (!attack.goodAt) return;
    announcer = std::thread([&] {
      std::this_thread::sleep_for(*attack.goodAt);
      announcedAt = Clock::now();
      announced = true;
      responder.send(testsupport::buildAnnouncement(announcement));
      while (attack.goodEvery && !over) {
        for (auto slept = 0ms; slept < *attack.goodEvery && !over; slept += 50ms)
          std::this_thread::sleep_for(50ms);
        if (!over) responder.send(testsupport::buildAnnouncement(announcement));
      }
    });
  };
  const auto started = Clock::now();
  const auto r = testsupport::runProcess(
      {testsupport::binaryPath(), "-zklog.dev", "-logFile", dir_.file("run.log")}, dir_.path(), {},
      100s, hooks);
  const auto elapsed = Clock::now() - started;
  over = true;
  if (announcer.joinable()) announcer.join();
  const std::string log = testsupport::readFile(dir_.file("run.log"));

  EXPECT_EQ(r.exitCode, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  const std::string printers = testsupport::readFile(dir_.file("printers.out"));
  EXPECT_NE(printers.find("\nGood\n"), std::string::npos) << printers;
  EXPECT_GE(elapsed, attack.atLeast);
  EXPECT_LE(elapsed, attack.atMost);
  std::lock_guard lock(mu);
  ASSERT_FALSE(requests.empty()) << "the good server was never asked";
  if (attack.goodAt) {
    EXPECT_LE(requests.front() - announcedAt, kAskedWithin) << "asked too late";
    // Asked once, however often announced: its printers are in the file once.
    EXPECT_EQ(requests.size(), 1u);
    size_t times = 0;
    for (size_t at = printers.find("\nGood\n"); at != std::string::npos;
         at = printers.find("\nGood\n", at + 1))
      ++times;
    EXPECT_EQ(times, 1u);
  }
  std::printf("%s: exit %d after %lld ms, first request %lld ms after the announcement\n",
              attack.name, r.exitCode,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              attack.goodAt
                  ? static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               requests.front() - announcedAt)
                                               .count())
                  : -1LL);
}

INSTANTIATE_TEST_SUITE_P(Attacks, MdnsFairnessE2E, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& info) {
                           return info.param.name;
                         });

}  // namespace
