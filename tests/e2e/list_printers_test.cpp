// listPrinters end to end: the real binary, real HTTPS servers on loopback
// addresses named through the namespace's own hosts and resolver files.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "demo-print-server/https_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::TempDir;

// The UTF-8 byte order mark. Tests compare the output file as a whole, so each expected text for a
// written list starts with these three bytes.
constexpr char kBom[] = "\xEF\xBB\xBF";

// A print server publishing `printersJson` at address:port.
std::unique_ptr<demoserver::HttpsServer> printServer(const std::string& address, uint16_t port,
                                                     std::string printersJson,
                                                     std::string serversJson = "") {
  // The handler keeps its own copies of both texts, since it answers requests after this
  // function's parameters are gone.
  auto server = std::make_unique<demoserver::HttpsServer>(
      [printersJson, serversJson](const demoserver::Request& r) {
        if (r.path == "/printers") return demoserver::Response::json(200, printersJson);
        // An empty serversJson stands for a server without a known-server list: /servers then gets
        // the 404 below.
        if (r.path == "/servers" && !serversJson.empty()) {
          return demoserver::Response::json(200, serversJson);
        }
        return demoserver::Response::text(404, "not found");
      },
      demoserver::ServerOptions{address, port, "localhost"});
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed start is
  // recorded, but the test carries on with the server it gets back.
  EXPECT_TRUE(server->start(&error)) << address << ":" << port << " " << error;
  return server;
}

// Each test writes its hosts file, starts its servers and holds them in locals, then calls run(),
// which fills log_ and elapsed_ for the checks that follow.
class ListPrintersE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::replaceSystemFile(
        dir_, "/etc/resolv.conf",
        "search corp.example\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
  }
  // Replaces the whole file, so a second call drops the first call's names, and hosts("") leaves
  // localhost alone. A failed ASSERT leaves only this helper, not the calling test.
  void hosts(const std::string& lines) {
    ASSERT_TRUE(
        testsupport::replaceSystemFile(dir_, "/etc/hosts", "127.0.0.1 localhost\n" + lines));
  }
  // No -command is passed: these tests rely on listing printers being the default. The log is read
  // after the process has ended, so log_ is complete.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::binaryPath());
    args.push_back("-zklog.dev");
    args.push_back("-logFile");
    args.push_back(dir_.file("run.log"));
    const auto start = std::chrono::steady_clock::now();
    auto result = runProcess(args, dir_.path(), {}, 90s);
    elapsed_ = std::chrono::steady_clock::now() - start;
    log_ = readFile(dir_.file("run.log"));
    return result;
  }
  std::string output() { return readFile(dir_.file("printers.out")); }

  TempDir dir_;
  std::string log_;
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(ListPrintersE2E, DefaultNameThatAnswersWinsAlone) {
  hosts("127.0.0.2 rpc.zk-printer-discovery.corp.example\n");
  auto byDefaultName = printServer("127.0.0.2", 9164, R"([{"name":"Default","description":"d"}])");
  // A second server that would answer if asked. The exact comparison of the output below fails if
  // its printer gets in.
  auto local = printServer("127.0.0.1", 9164, R"([{"name":"Local","description":"l"}])");
  const auto r = run({});
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_EQ(output(), std::string(kBom) + "rpc.zk-printer-discovery.corp.example:9164\nDefault\nd");
  EXPECT_NE(log_.find("DEV: got printers from default server. will not look for more"),
            std::string::npos)
      << log_;
  EXPECT_LT(elapsed_, 8s);  // settled at once, not after a quiet period
}

TEST_F(ListPrintersE2E, NumberedNamesAndLocalhostMergedAndSorted) {
  // Name 3 exists under the search domain, name 20 only as a rooted name without it. The final dot
  // is kept in the output, as "rpc.zk-printer-discovery-20.:9164".
  hosts(
      "127.0.0.3 rpc.zk-printer-discovery-3.corp.example\n"
      "127.0.0.4 rpc.zk-printer-discovery-20. rpc.zk-printer-discovery-20\n");
  auto third =
      printServer("127.0.0.3", 9164,
                  R"([{"name":"Zeta","description":"a,b\\c"},{"name":"alpha","description":""}])");
  // The upper-case key shows that JSON keys match in any case. With no description, the record's
  // third line is empty.
  auto rooted = printServer("127.0.0.4", 9164, R"([{"NAME":"Lab 2"}])");
  auto local = printServer("127.0.0.1", 9164, R"([{"name":"Lab","description":"x"}])");
  const auto r = run({});
  EXPECT_EQ(r.exitCode, 0) << log_;
  // A record is three lines: server, name, description, with a line break between records but none
  // after the last. Order is by bytes, server first, then name: "-20." precedes "-3" because '2' <
  // '3', and "Zeta" precedes "alpha" because 'Z' < 'a'. The comma and the backslash in a,b\c each
  // become a space.
  EXPECT_EQ(output(), std::string(kBom) +
                          "localhost:9164\nLab\nx\n"
                          "rpc.zk-printer-discovery-20.:9164\nLab 2\n\n"
                          "rpc.zk-printer-discovery-3.corp.example:9164\nZeta\na b c\n"
                          "rpc.zk-printer-discovery-3.corp.example:9164\nalpha\n");
  EXPECT_NE(log_.find("SUPPORT: Found 4 printers after 10 seconds. Will stop searching now"),
            std::string::npos)
      << log_;
}

TEST_F(ListPrintersE2E, HardcodedServerAlone) {
  hosts("127.0.0.2 rpc.zk-printer-discovery.corp.example\n");
  auto hardcoded = printServer("127.0.0.5", 9443, R"([{"name":"Hard","description":"h"}])");
  auto byDefaultName = printServer("127.0.0.2", 9164, R"([{"name":"Default"}])");
  auto local = printServer("127.0.0.1", 9164, R"([{"name":"Local"}])");
  const auto r = run({"-hardcodedServer", "127.0.0.5:9443"});
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_EQ(output(), std::string(kBom) + "127.0.0.5:9443\nHard\nh");
  // Both other servers are up, so a count of zero proves they were never contacted, not just left
  // out of the list.
  EXPECT_EQ(byDefaultName->requestCount(), 0u);
  EXPECT_EQ(local->requestCount(), 0u);
}

TEST_F(ListPrintersE2E, ServerTextsCannotBreakTheFileLayout) {
  // Line breaks and a NUL (escaped in the JSON) would shift every block
  // after them; an invalid byte would cost the whole list.
  hosts("");
  auto hardcoded = printServer("127.0.0.5", 9443,
                               "[{\"name\":\"Two\\nLines\",\"description\":\"a\\r\\nb\\u0000c\"},"
                               "{\"name\":\"A\",\"description\":\"bad \xFF byte\"}]");
  const auto r = run({"-hardcodedServer", "127.0.0.5:9443"});
  EXPECT_EQ(r.exitCode, 0) << log_;
  // Each control character becomes one space, so CR LF gives two: "a  b c". The byte FF becomes
  // U+FFFD, written EF BF BD. "A" comes first although it was sent second, so names are sorted.
  EXPECT_EQ(output(), std::string(kBom) +
                          "127.0.0.5:9443\nA\nbad \xEF\xBF\xBD byte\n"
                          "127.0.0.5:9443\nTwo Lines\na  b c");
}

TEST_F(ListPrintersE2E, KnownServersFirstAndFanOutSkipped) {
  hosts("127.0.0.2 rpc.zk-printer-discovery.corp.example\n");
  auto known = printServer("127.0.0.6", 9164, "[]",
                           R"({"servers":["https://127.0.0.7:9164/x","https://127.0.0.7:9164"]})");
  auto listed = printServer("127.0.0.7", 9164, R"([{"name":"Listed","description":"k"}])");
  auto byDefaultName = printServer("127.0.0.2", 9164, R"([{"name":"Default"}])");
  const auto r = run({"-dnsFreeServer", "127.0.0.6"});
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_EQ(output(), std::string(kBom) + "127.0.0.7:9164\nListed\nk\n127.0.0.7:9164\nListed\nk");
  EXPECT_NE(log_.find("SUPPORT: serverList:[127.0.0.7:9164 127.0.0.7:9164]"), std::string::npos)
      << log_;
  // 65 is the byte length of the /servers JSON above (12 + 26 + 1 + 24 + 2). Editing that text
  // means changing both numbers here.
  EXPECT_NE(log_.find("SUPPORT: res:{Status:200 OK StatusCode:200 Proto:HTTP/1.1 "
                      "Header:map[Content-Type:[application/json] Content-Length:[65]] "
                      "ContentLength:65 Host:127.0.0.6:9164} {"),
            std::string::npos)
      << log_;
  EXPECT_EQ(byDefaultName->requestCount(), 0u);
}

TEST_F(ListPrintersE2E, KnownServersGiveNothingThenOnlyTheHardcodedServer) {
  hosts("");
  // The known server answers properly but lists nobody, which counts as a failure to get printers
  // and leads on to the hard-coded server.
  auto known = printServer("127.0.0.6", 9164, "[]", R"({"servers":[]})");
  auto hardcoded = printServer("127.0.0.5", 9164, R"([{"name":"Hard"}])");
  auto local = printServer("127.0.0.1", 9164, R"([{"name":"Local"}])");
  const auto r = run({"-dnsFreeServer", "127.0.0.6", "-hardcodedServer", "127.0.0.5:9164"});
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_EQ(output(), std::string(kBom) + "127.0.0.5:9164\nHard\n");
  EXPECT_NE(log_.find("SUPPORT: Failed to get printers from known list of servers"),
            std::string::npos);
  // The localhost server is up, yet an empty known list must not start the wider search when a
  // hard-coded server is given.
  EXPECT_EQ(local->requestCount(), 0u);
}

// No server is started, so the search runs its full 30 seconds. The old content must survive, so
// the output file may not be opened for writing before there is something to write.
TEST_F(ListPrintersE2E, NothingFoundLeavesAnEarlierOutputFileUntouched) {
  hosts("");
  testsupport::writeFile(dir_.file("printers.out"), "from an earlier run");
  const auto r = run({});
  EXPECT_EQ(r.exitCode, 15) << log_;
  EXPECT_EQ(output(), "from an earlier run");
  // Each text must match the program's log letter for letter, spelling included. The lines are
  // looked for separately, so their order is not checked.
  for (const char* line :
       {"SUPPORT: Didn't find any printers after 10 seconds, will wait more",
        "SUPPORT: Didn't find any printers after 20 seconds, will wait more",
        "DEV: stopping after 30 second wait for all servers to repsond",
        "ERROR: Could not find a working server", "ERROR: error : server not found"}) {
    EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
  }
  // One second below the 30-second wait allows for timing differences; the upper bound leaves ten
  // for start-up and lookups.
  EXPECT_GT(elapsed_, 29s);
  EXPECT_LT(elapsed_, 40s);
}

}  // namespace
