// The diagnosis end to end: the real program in a namespace of its own,
// against servers that refuse, answer 404 and answer a list, a name server
// that fails every question, and a firewall that drops mDNS.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "demo-print-server/https_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::TempDir;

// The diagnosis is looked for beside the main binary: a binaryPath() of /b/main gives
// /b/printer-discovery-diagnose.
std::string diagnosePath() {
  return (std::filesystem::path(testsupport::binaryPath()).parent_path() /
          "printer-discovery-diagnose")
      .string();
}

// Gives the same status and body whatever the request's path, since the handler ignores its
// argument. A failed start is recorded with EXPECT, because ASSERT cannot be used in a function
// that returns a value; the caller still gets the server and the test goes on. The caller owns it
// and must hold it until run() has returned.
std::unique_ptr<demoserver::HttpsServer> server(const std::string& address, int status,
                                                std::string body) {
  // The handler copies status and body: it is called after this function has returned and its
  // parameters are gone.
  auto s = std::make_unique<demoserver::HttpsServer>(
      [status, body](const demoserver::Request&) {
        return demoserver::Response::json(status, body);
      },
      demoserver::ServerOptions{address, 9164, "localhost"});
  std::string error;
  EXPECT_TRUE(s->start(&error)) << address << " " << error;
  return s;
}

class DiagnoseE2E : public testing::Test {
 protected:
  // With DNS failing, the candidates' addresses have to come from the hosts file. One attempt of
  // one second keeps the failing questions from stretching the run.
  void SetUp() override {
    // The name server is one that is not there: every DNS-SD question fails.
    ASSERT_TRUE(testsupport::replaceSystemFile(
        dir_, "/etc/resolv.conf",
        "search corp.example\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    // Each numbered name has a loopback address of its own, so servers can share port 9164 and
    // still answer differently. An address on which a test starts no server refuses the
    // connection.
    ASSERT_TRUE(
        testsupport::replaceSystemFile(dir_, "/etc/hosts",
                                       "127.0.0.1 localhost\n"
                                       "127.0.0.2 rpc.zk-printer-discovery-1.corp.example\n"
                                       "127.0.0.3 rpc.zk-printer-discovery-2.corp.example\n"
                                       "127.0.0.4 rpc.zk-printer-discovery-3.corp.example\n"));
  }
  // The caller's options go between the program and the log options: run({"-json"}) executes the
  // diagnosis with -json -zklog.dev -logFile and the path of run.log. The working directory is
  // dir_, so files written by relative path land there.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), diagnosePath());
    args.insert(args.end(), {"-zklog.dev", "-logFile", dir_.file("run.log")});
    return runProcess(args, dir_.path(), {}, 90s);
  }
  // The exchange of candidate `host` in the report.
  static json exchangeOf(const json& report, const std::string& host) {
    // `host` includes the port, as in "localhost:9164". A candidate without exchanges counts as
    // absent, and of several exchanges the first is taken.
    for (const auto& c : report["candidates"])
      if (c["host"] == host && !c["exchanges"].empty()) return c["exchanges"][0];
    ADD_FAILURE() << host << " not in the report";
    return json::object();
  }
  // Unlike exchangeOf, this records no failure for an unknown host: a field read from the empty
  // object is null, so the caller's comparison fails instead.
  static json candidateOf(const json& report, const std::string& host) {
    for (const auto& c : report["candidates"])
      if (c["host"] == host) return c;
    return json::object();
  }

  TempDir dir_;
};

TEST_F(DiagnoseE2E, EachServerStatedAsItAnswered) {
  auto notFound = server("127.0.0.3", 404, R"({"message":"no"})");
  auto good = server("127.0.0.4", 200, R"([{"name":"A","description":"a"},{"name":"B"}])");
  const auto r = run({"-json"});
  // Stops here on a failed run, whose output json::parse might throw on.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json report = json::parse(r.out);

  EXPECT_EQ(exchangeOf(report, "rpc.zk-printer-discovery-1.corp.example:9164")["outcome"],
            "refused");
  const json status = exchangeOf(report, "rpc.zk-printer-discovery-2.corp.example:9164");
  EXPECT_EQ(status["outcome"], "httpStatus");
  EXPECT_EQ(status["status"], 404);
  const json listed = exchangeOf(report, "rpc.zk-printer-discovery-3.corp.example:9164");
  EXPECT_EQ(listed["outcome"], "printers");
  // A count, not the list: the body holds A and B, and B counts though it has no description.
  EXPECT_EQ(listed["printers"], 2);
  EXPECT_EQ(listed["client"], "direct");
  EXPECT_EQ(candidateOf(report, "rpc.zk-printer-discovery-3.corp.example:9164")["foundBy"],
            "numbered name 3 under corp.example");
  EXPECT_EQ(exchangeOf(report, "localhost:9164")["outcome"], "refused");

  EXPECT_EQ(report["summary"]["printers"], 2);
  // The 404 does not count as an answer here; the server that gave a list does.
  EXPECT_EQ(report["summary"]["serversAnswered"], 1);
  EXPECT_EQ(report["searchDomains"], json::array({"corp.example"}));
  // The name server is not there: each DNS-SD question failed, and it says so.
  ASSERT_FALSE(report["dnsQuestions"].empty());
  // This loop would pass on an empty array, which is why the array is first required to hold
  // something.
  for (const auto& q : report["dnsQuestions"]) EXPECT_TRUE(q["failed"].get<bool>()) << q.dump();
  const auto& findings = report["findings"];
  EXPECT_NE(std::find(findings.begin(), findings.end(),
                      "the name server failed every DNS-SD question: check the resolver's servers"),
            findings.end())
      << findings.dump();
  // lo carries the browse: joined and asked.
  bool loAsked = false;
  for (const auto& l : report["links"])
    if (l["name"] == "lo" && l["joined"].get<bool>() && l["queriesSent"].get<int>() > 0)
      loAsked = true;
  EXPECT_TRUE(loAsked) << report["links"].dump();
  // No printer file: the diagnosis writes none.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("printers.out")));
}

TEST_F(DiagnoseE2E, NoServerAndMDNSDroppedByAFirewall) {
  // The rule has to be in place before the run starts. The quotes keep the shell from ending the
  // command at the semicolon, and && makes the result 0 only if all three commands succeed.
  ASSERT_EQ(
      std::system("nft add table inet diagnose && "
                  "nft add chain inet diagnose in '{ type filter hook input priority 0; }' && "
                  "nft add rule inet diagnose in udp dport 5353 drop"),
      0);
  const auto r = run({});
  // No server was started, so no printers are found, and the exit code is 15 where the run that
  // found two gave 0.
  EXPECT_EQ(r.exitCode, 15) << r.err;
  EXPECT_NE(r.out.find("no mDNS datagram was heard on any link during the run: is UDP "
                       "port 5353 blocked by a firewall?"),
            std::string::npos)
      << r.out;
  // The three numbered names with an address, all refused, are one row.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(rpc\.zk-printer-discovery-\{1\.\.3\}\.corp\.)"
                                                  R"(example +numbered names 1 to 3 under corp\.)"
                                                  R"(example +direct +refused)")))
      << r.out;
  // Not on a terminal: no colour.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(DiagnoseE2E, UsageErrorIsExitTwo) {
  // run() still appends its valid log options, so the unknown one is what the exit code answers
  // to.
  const auto r = run({"-noSuchOption"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("printer-discovery-diagnose"), std::string::npos);
}

}  // namespace
