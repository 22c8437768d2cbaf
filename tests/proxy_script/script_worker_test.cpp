// The proxy-script worker process seen from the program: the installed
// worker confined as it should be and answering with the program's lookups;
// the tests' build of it (pac_test_worker.cpp) showing that the confinement
// ends it at the first forbidden step, at its memory limit or when it never
// answers; small shell programs in its place that never read, write garbage
// or end at once. Whatever the worker does, the program gets an error by the
// deadline, the worker is reaped, and every later question fails alike.
#include "proxy_script/script_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proxy_script::ScriptWorker;

const std::string kWorker = PD_PAC_WORKER;
const std::string kTestWorker = PD_PAC_TEST_WORKER;

// A deadline generous for sanitizer builds on a loaded machine: only the
// tests of deadlines depend on time.
Clock::time_point generousDeadline() { return Clock::now() + 20s; }

// Name lookups from a fixed table, counted.
struct FakeNetwork {
  std::map<std::string, std::vector<std::string>> names = {
      {"printers.corp.example", {"10.1.2.3", "fd00::5"}}};
  std::atomic<int> lookups{0};

  proxy_script::ScriptHost host() {
    proxy_script::ScriptHost h;
    h.lookupHost = [this](std::string_view name,
                          Clock::time_point) -> util::Expected<std::vector<std::string>> {
      ++lookups;
      const auto it = names.find(std::string(name));
      if (it == names.end()) return util::fail(util::Error::New("no such name"));
      return it->second;
    };
    h.localAddresses = [] { return std::vector<std::string>{"192.168.1.20", "fd00::20"}; };
    return h;
  }
};

const char* const kScript =
    "var asked = 0;\n"
    "function FindProxyForURL(url, host) {\n"
    "  asked++;\n"
    "  if (url.indexOf('test:') == 0) return 'PROXY not-stopped:1';\n"
    "  alert('question ' + asked + ' for ' + host);\n"
    "  return 'PROXY ' + dnsResolve('printers.corp.example') + ':' + asked + '; PROXY ' +\n"
    "      myIpAddress() + ':1';\n"
    "}\n";

// The worker's process has been reaped: no zombie is left.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The value of one field of /proc/PID/status or one line of /proc/PID/limits.
std::string procLine(pid_t pid, const std::string& file, const std::string& start) {
  const std::string text = testsupport::readFile("/proc/" + std::to_string(pid) + "/" + file);
  const size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(ScriptWorker, AnswersWithTheProgramsLookupsAndIsConfined) {
  FakeNetwork network;
  std::vector<std::string> alerts;
  auto worker = ScriptWorker::start(kWorker, kScript, network.host(), generousDeadline());
  ASSERT_TRUE(worker) << worker.error().text();
  const pid_t pid = (*worker)->pid();

  // Compiled once, asked three times: its state lives on, and the one name
  // it looks up again and again is looked up once, by the program.
  for (int i = 1; i <= 3; ++i) {
    const auto answer = (*worker)->findProxyForURL(
        "https://www.example.com/", "www.example.com",
        [&](std::string_view text) { alerts.emplace_back(text); }, generousDeadline());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "PROXY 10.1.2.3:" + std::to_string(i) + "; PROXY 192.168.1.20:1");
  }
  EXPECT_EQ(network.lookups, 1);
  EXPECT_EQ(alerts, (std::vector<std::string>{"question 1 for www.example.com",
                                              "question 2 for www.example.com",
                                              "question 3 for www.example.com"}));

  // Its one descriptor, no environment, the filter, no privileges to gain,
  // and its limits.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    fds.push_back(entry.path().filename().string());
  EXPECT_EQ(fds, std::vector<std::string>{"0"});
  EXPECT_EQ(testsupport::readFile(proc + "/environ"), "");
  EXPECT_EQ(procLine(pid, "status", "Seccomp:"), "Seccomp:\t2");
  EXPECT_EQ(procLine(pid, "status", "NoNewPrivs:"), "NoNewPrivs:\t1");
  for (const char* limit : {"Max processes", "Max open files", "Max file size", "Max core file"})
    EXPECT_NE(procLine(pid, "limits", limit).find(" 0  "), std::string::npos)
        << procLine(pid, "limits", limit);
  EXPECT_NE(procLine(pid, "limits", "Max cpu time").find(" 60  "), std::string::npos);
  EXPECT_EQ(procLine(pid, "limits", "Max address space").find("unlimited"), std::string::npos);

  worker->reset();
  EXPECT_TRUE(gone(pid));
}

TEST(ScriptWorker, ScriptFailures) {
  FakeNetwork network;
  // A script that does not compile fails to start, as it failed to run.
  auto broken =
      ScriptWorker::start(kWorker, "function FindProxyForURL(", network.host(), generousDeadline());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("the proxy auto-configuration script does not compile"),
            std::string::npos)
      << broken.error().text();

  // One that throws fails that question only.
  auto throwing = ScriptWorker::start(
      kWorker,
      "var n = 0; function FindProxyForURL(u, h) { if (n++ == 0) throw 'no'; return 'DIRECT'; }",
      network.host(), generousDeadline());
  ASSERT_TRUE(throwing) << throwing.error().text();
  auto answer = (*throwing)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), R"(the proxy auto-configuration script failed: "no")");
  answer = (*throwing)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "DIRECT");

  // One that loops is stopped by its engine at the deadline, and is done for
  // good: its worker ends.
  auto looping = ScriptWorker::start(
      kWorker,
      "function FindProxyForURL(u, h) { for (;;) { try { while (true) {} } catch (e) {} } }",
      network.host(), generousDeadline());
  ASSERT_TRUE(looping) << looping.error().text();
  const auto start = Clock::now();
  answer = (*looping)->findProxyForURL("https://a/", "a", nullptr, Clock::now() + 300ms);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("ran out of time"), std::string::npos)
      << answer.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(gone((*looping)->pid()));
  const auto again = (*looping)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), answer.error().text());
}

TEST(ScriptWorker, EveryForbiddenStepEndsTheWorker) {
  // After the filter: each step kills the worker; the program gets a failed
  // script's error, and the same error for every later question.
  for (const char* step : {"test:open-file", "test:socket", "test:spawn", "test:exec"}) {
    SCOPED_TRACE(step);
    FakeNetwork network;
    auto worker = ScriptWorker::start(kTestWorker, kScript, network.host(), generousDeadline());
    ASSERT_TRUE(worker) << worker.error().text();
    const auto answer = (*worker)->findProxyForURL(step, "h", nullptr, generousDeadline());
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().text(),
              "the proxy auto-configuration script failed: its process was killed for a system "
              "call it may not make");
    EXPECT_TRUE(gone((*worker)->pid()));
    const auto start = Clock::now();
    const auto next = (*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), answer.error().text());
    EXPECT_LT(Clock::now() - start, 100ms);
  }

  // The filter is in place before the script is read: a step taken the
  // moment it has been read is stopped too.
  FakeNetwork network;
  const auto worker = ScriptWorker::start(kTestWorker, std::string("// test:open-file\n") + kScript,
                                          network.host(), generousDeadline());
  ASSERT_FALSE(worker);
  EXPECT_NE(worker.error().text().find("killed for a system call it may not make"),
            std::string::npos)
      << worker.error().text();
}

TEST(ScriptWorker, MemoryPastItsLimitEndsTheWorker) {
  FakeNetwork network;
  auto worker = ScriptWorker::start(kTestWorker, kScript, network.host(), generousDeadline());
  ASSERT_TRUE(worker) << worker.error().text();
  const auto answer = (*worker)->findProxyForURL("test:allocate", "h", nullptr, generousDeadline());
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error().text(),
            "the proxy auto-configuration script ran out of memory: its process reached its "
            "limit");
  EXPECT_TRUE(gone((*worker)->pid()));
  EXPECT_FALSE((*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline()));
}

TEST(ScriptWorker, AWorkerThatNeverAnswersIsEndedAtTheDeadline) {
  FakeNetwork network;
  auto worker = ScriptWorker::start(kTestWorker, kScript, network.host(), generousDeadline());
  ASSERT_TRUE(worker) << worker.error().text();
  const auto start = Clock::now();
  const auto answer = (*worker)->findProxyForURL("test:hang", "h", nullptr, start + 300ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error().text(),
            "the proxy auto-configuration script ran out of time: it did not return");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_TRUE(gone((*worker)->pid()));
  EXPECT_FALSE((*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline()));
}

TEST(ScriptWorker, AWorkerThatSendsWithoutEndIsEndedAtTheDeadline) {
  // Its messages keep the socket busy, so the program never has to wait on
  // it: it is ended at the deadline and the grace past it all the same, and
  // of the names it asks only the first 16 are looked up and kept, while the
  // one it asks again and again keeps its answer.
  constexpr auto kDeadline = 300ms;
  constexpr auto kGrace = 250ms;  // the program's, for the worker's own error
  struct Case {
    const char* step;
    int maxLookups;
    std::size_t namesKept;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {"test:alert-flood", 0, 0, std::vector<std::string>(16, "!")},
      {"test:lookup-flood", 16, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FakeNetwork network;
    auto worker = ScriptWorker::start(kTestWorker, kScript, network.host(), generousDeadline());
    ASSERT_TRUE(worker) << worker.error().text();
    std::vector<std::string> alerts;
    const auto start = Clock::now();
    const auto answer = (*worker)->findProxyForURL(
        c.step, "h", [&](std::string_view text) { alerts.emplace_back(text); }, start + kDeadline);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().text(),
              "the proxy auto-configuration script ran out of time: it did not return");
    EXPECT_GE(elapsed, kDeadline + kGrace);
    EXPECT_LT(elapsed, kDeadline + kGrace + 750ms);
    EXPECT_TRUE(gone((*worker)->pid()));
    EXPECT_LE(network.lookups, c.maxLookups);
    EXPECT_EQ((*worker)->namesKept(), c.namesKept);
    EXPECT_EQ(alerts, c.alerts);
    const auto next = (*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), answer.error().text());
  }
}

TEST(ScriptWorker, MisbehavingProgramsCannotHoldTheProgram) {
  // Shell programs in the worker's place, with its descriptor 0.
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      // Given more than a socket's buffer holds: the sending waits on it.
      {"never reads", "exec sleep 60", "ran out of time: it did not return"},
      {"reads the script and never answers", "exec cat >/dev/null",
       "ran out of time: it did not return"},
      {"writes garbage", "printf 'HTTP/1.1 200 OK' >&0; exec cat >/dev/null",
       "its process sent a message of an unknown type (byte 72)"},
      {"claims a huge message", "printf 'P\\377\\377\\377\\377' >&0; exec cat >/dev/null",
       "its process sent a message of 4294967295 bytes, over its limit of 65536"},
      {"answers out of turn", "printf 'P\\001\\000\\000\\000x' >&0; exec cat >/dev/null",
       "its process sent a message out of turn"},
      {"ends at once", "exit 7", "its process ended with exit status 7"},
      {"starts no worker at all", nullptr, "cannot start its process"},
  };
  const std::string script = kScript + std::string(900000, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = dir.file("fake");
    std::filesystem::remove(program);
    if (c.body != nullptr) {
      testsupport::writeFile(program, std::string("#!/bin/sh\n") + c.body + "\n");
      ::chmod(program.c_str(), 0755);
    }
    FakeNetwork network;
    const auto start = Clock::now();
    const auto worker = ScriptWorker::start(program, script, network.host(), start + 500ms);
    ASSERT_FALSE(worker);
    EXPECT_NE(worker.error().text().find(c.error), std::string::npos) << worker.error().text();
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(ScriptWorker, AWorkersRequestsAreBounded) {
  // A worker running an attacker's code asks for 20 different names, one of
  // them 20 times, and sends 20 alerts: the program looks up 16 names, each
  // once, and passes on 16 alerts.
  testsupport::TempDir dir;
  std::string body =
      "for i in 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20; do\n"
      "  printf 'D\\013\\000\\000\\000n%s.example' $i >&0\n"
      "  printf 'D\\013\\000\\000\\000n01.example' >&0\n"
      "  printf 'T\\005\\000\\000\\000alert' >&0\n"
      "done\n"
      "printf 'R\\000\\000\\000\\000' >&0\n"
      "exec cat >/dev/null\n";
  testsupport::writeFile(dir.file("fake"), "#!/bin/sh\n" + body);
  ::chmod(dir.file("fake").c_str(), 0755);
  FakeNetwork network;
  int alerts = 0;
  const auto worker = ScriptWorker::start(dir.file("fake"), kScript, network.host(),
                                          generousDeadline(), [&](std::string_view) { ++alerts; });
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_EQ(network.lookups, 16);
  EXPECT_EQ(alerts, 16);
}

std::atomic<int> forks{0};

TEST(ScriptWorker, StartedBySpawnNotByFork) {
  // A fork of this many-threaded process would copy it in the middle of
  // whatever its other threads hold; posix_spawn copies nothing and runs no
  // fork handlers, which is how the test tells them apart.
  ASSERT_EQ(::pthread_atfork([] { ++forks; }, nullptr, nullptr), 0);
  FakeNetwork network;
  auto worker = ScriptWorker::start(kWorker, kScript, network.host(), generousDeadline());
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_EQ(forks, 0);
  EXPECT_TRUE((*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline()));
}

TEST(ScriptWorker, OutlivesTheThreadThatStartedIt) {
  // The kernel's parent-death signal follows the thread that started a
  // process; the worker of a run is started by one task and asked by others
  // after that task's thread has ended.
  FakeNetwork network;
  util::Expected<std::unique_ptr<ScriptWorker>> worker =
      util::fail(util::Error::New("not started"));
  std::thread([&] {
    worker = ScriptWorker::start(kWorker, kScript, network.host(), generousDeadline());
  }).join();
  ASSERT_TRUE(worker) << worker.error().text();
  std::this_thread::sleep_for(200ms);
  const auto answer = (*worker)->findProxyForURL("https://a/", "a", nullptr, generousDeadline());
  EXPECT_TRUE(answer) << answer.error().text();
}

}  // namespace
