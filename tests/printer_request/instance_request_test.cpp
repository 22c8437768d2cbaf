// A DNS-SD instance's SRV targets asked in turn, against scripted
// exchanges: which targets are asked, when the next one is, and how many
// lists reach the collector's queue.
#include "printer_request/instance_request.h"

#include <gtest/gtest.h>

#include <thread>

#include "client_factory/client_factory.h"
#include "support/log_capture.h"
#include "support/scripted_exchanges.h"
#include "support/test_environment.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ScriptedExchanges;
using Way = ScriptedExchanges::Way;

// An environment whose direct client is scripted by `direct` and, when
// given, whose proxied one by `proxied`.
std::shared_ptr<Environment> targetsEnvironment(ScriptedExchanges& direct,
                                                ScriptedExchanges* proxied = nullptr) {
  auto env = testsupport::testEnvironment();
  env->httpClientWithoutProxy = [&direct] {
    return ClientPtr(std::make_shared<ScriptedExchanges::Client>(direct));
  };
  env->httpClientWithProxy = [proxied]() -> std::pair<ClientPtr, bool> {
    if (!proxied) return {nullptr, false};
    return {std::make_shared<ScriptedExchanges::Client>(*proxied), true};
  };
  return env;
}

size_t listsOn(PrinterQueue& queue) {
  size_t lists = 0;
  while (queue.tryTake()) ++lists;
  return lists;
}

TEST(GetListFromTargets, AsksTheNextTargetOnlyWhenOneGaveNothing) {
  struct Case {
    const char* what;
    std::vector<Way> ways;           // of a.example, b.example, c.example
    std::vector<std::string> asked;  // in order
    size_t lists;
  };
  const Case cases[] = {
      {"the first gives a list", {Way::list, Way::list}, {"a"}, 1},
      {"the first fails", {Way::fail, Way::list}, {"a", "b"}, 1},
      {"the first's list is empty", {Way::emptyList, Way::list, Way::list}, {"a", "b"}, 1},
      {"none gives a list", {Way::fail, Way::emptyList, Way::fail}, {"a", "b", "c"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExchanges& direct = ScriptedExchanges::fresh();
    const auto env = targetsEnvironment(direct);
    std::vector<std::string> targets;
    for (size_t i = 0; i < c.ways.size(); ++i) {
      targets.push_back(std::string(1, static_cast<char>('a' + i)) + ".example.:9164");
      direct.set(targets.back(), c.ways[i]);
    }
    LogCapture log;
    auto printers = std::make_shared<PrinterQueue>(20);
    AskedHosts asked;
    getListFromTargets(*env, "Reception", targets, "corp.example.", printers, asked);
    std::vector<std::string> want;
    for (const auto& host : c.asked) want.push_back(host + ".example.:9164");
    EXPECT_EQ(direct.asked(), want);
    EXPECT_EQ(listsOn(*printers), c.lists);
    if (want.size() > 1) {
      EXPECT_TRUE(log.contains(
          R"(DEV: no printers from "a.example.:9164" for DNS-SD instance "Reception", asking its next SRV target "b.example.:9164")"));
    }
    EXPECT_TRUE(
        log.contains(R"(DEV: getting printers from "a.example.:9164", discovered from mdns )"));
  }
}

// With a proxy, a target is over only once both of its exchanges are: a
// list that the proxied exchange brings late still counts, and the next
// target waits for it.
TEST(GetListFromTargets, ATargetIsOverWhenBothOfItsExchangesAre) {
  for (const bool proxiedGivesList : {true, false}) {
    SCOPED_TRACE(proxiedGivesList ? "the proxied exchange gives a list" : "neither gives a list");
    ScriptedExchanges& direct = ScriptedExchanges::fresh();
    ScriptedExchanges& proxied = ScriptedExchanges::fresh();
    const auto env = targetsEnvironment(direct, &proxied);
    proxied.set("a.example.:9164", proxiedGivesList ? Way::holdList : Way::hold);
    auto printers = std::make_shared<PrinterQueue>(20);
    AskedHosts asked;
    std::thread chain([&] {
      getListFromTargets(*env, "Floor 2", {"a.example.:9164", "b.example.:9164"}, "corp.example.",
                         printers, asked);
    });
    // a's direct exchange is over, its proxied one holds: a is not over, so
    // b is not asked.
    ASSERT_TRUE(proxied.waitUntil([&] { return proxied.waiting == 1; }));
    ASSERT_TRUE(direct.waitUntil([&] { return direct.hosts.size() == 1; }));
    EXPECT_EQ(direct.asked(), std::vector<std::string>{"a.example.:9164"});
    proxied.releaseAll();
    chain.join();
    EXPECT_EQ(listsOn(*printers), proxiedGivesList ? 1u : 0u);
    const std::vector<std::string> both = {"a.example.:9164", "b.example.:9164"};
    EXPECT_EQ(direct.asked(), proxiedGivesList ? std::vector<std::string>{both[0]} : both);
  }
}

// A target that the run asks already, for another instance or for mDNS,
// is not asked twice: its request's outcome is waited for and counts.
TEST(GetListFromTargets, ATargetAskedElsewhereIsWaitedForNotAskedAgain) {
  for (const bool earlierGaveList : {true, false}) {
    SCOPED_TRACE(earlierGaveList ? "the earlier request gave a list" : "it gave nothing");
    ScriptedExchanges& direct = ScriptedExchanges::fresh();
    const auto env = targetsEnvironment(direct);
    direct.set("b.example.:9164", Way::list);
    LogCapture log;
    auto printers = std::make_shared<PrinterQueue>(20);
    AskedHosts asked;
    auto earlier = asked.claim("a.example.:9164", "192.0.2.9");
    ASSERT_TRUE(earlier.report);
    std::thread chain([&] {
      getListFromTargets(*env, "Floor 2", {"a.example.:9164", "b.example.:9164"}, "corp.example.",
                         printers, asked);
    });
    // Once the chain has met a, it waits for the earlier request.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!log.contains(R"(DEV: already asked "a.example.:9164" for printers in this run)") &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(direct.asked().empty());
    if (earlierGaveList) earlier.report->listPut();
    earlier.report.reset();
    chain.join();
    EXPECT_EQ(direct.asked(), earlierGaveList ? std::vector<std::string>{}
                                              : std::vector<std::string>{"b.example.:9164"});
    EXPECT_EQ(listsOn(*printers), earlierGaveList ? 0u : 1u);
    EXPECT_TRUE(log.contains(R"(DEV: already asked "a.example.:9164" for printers in this run)"));
  }
}

}  // namespace
}  // namespace discovery
