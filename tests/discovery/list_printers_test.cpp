#include "discovery/list_printers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "discovery/search_domains.h"
#include "program/options.h"
#include "support/log_capture.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

PrinterList listOf(std::initializer_list<const char*> names) {
  PrinterList list;
  for (const char* name : names)
    list.push_back(std::make_shared<printerJSON>(printerJSON{name, "", "h:1"}));
  return list;
}

std::vector<std::string> namesOf(const PrinterList& list) {
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p->Name);
  return names;
}

// One list put on a queue after some number of collector periods.
struct Arrival {
  double afterPeriods;
  bool onDefaultQueue;
  std::vector<const char*> names;
};

struct CollectCase {
  std::string name;
  std::vector<Arrival> arrivals;
  std::vector<std::string> want;
  std::vector<std::string> wantLines;  // the collector's lines, in order
};

class CollectTest : public testing::TestWithParam<CollectCase> {};

constexpr auto period = 150ms;

TEST_P(CollectTest, StopsWhenItShould) {
  const CollectCase& c = GetParam();
  testsupport::LogCapture log;
  auto defaultQ = std::make_shared<PrinterQueue>(0);
  auto generalQ = std::make_shared<PrinterQueue>(20);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& a : c.arrivals) {
    std::thread([=] {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * a.afterPeriods));
      PrinterList list;
      for (const char* n : a.names)
        list.push_back(std::make_shared<printerJSON>(printerJSON{n, "", ""}));
      (a.onDefaultQueue ? defaultQ : generalQ)->put(std::move(list));
    }).detach();
  }
  const PrinterList got = collectAllPrinters(defaultQ, generalQ, period);
  EXPECT_EQ(namesOf(got), c.want);
  EXPECT_EQ(log.messages(), c.wantLines);
}

const std::string quiet10 = "SUPPORT: Didn't find any printers after 10 seconds, will wait more";
const std::string quiet20 = "SUPPORT: Didn't find any printers after 20 seconds, will wait more";
const std::string stop30 = "DEV: stopping after 30 second wait for all servers to repsond";
const std::string fromDefault = "DEV: got printers from default server. will not look for more";

INSTANTIATE_TEST_SUITE_P(
    Periods, CollectTest,
    testing::Values(
        CollectCase{
            "DefaultListFirst", {{0.2, true, {"D"}}, {0.5, false, {"G"}}}, {"D"}, {fromDefault}},
        CollectCase{"DefaultListAfterGeneralOnes",
                    {{0.1, false, {"G1"}}, {0.3, false, {"G2", "G3"}}, {0.6, true, {"D1", "D2"}}},
                    {"D1", "D2"},
                    {fromDefault}},
        CollectCase{"GeneralListsInFirstPeriod",
                    {{0.2, false, {"A", "B"}}, {0.6, false, {"C"}}},
                    {"A", "B", "C"},
                    {"SUPPORT: Found 3 printers after 10 seconds. Will stop searching now"}},
        CollectCase{
            "GeneralListInSecondPeriod",
            {{1.5, false, {"A"}}},
            {"A"},
            {quiet10, "SUPPORT: Found 1 printers after 20 seconds. Will stop searching now"}},
        CollectCase{
            "GeneralListInThirdPeriod", {{2.5, false, {"A"}}}, {"A"}, {quiet10, quiet20, stop30}},
        CollectCase{"NothingAtAll", {}, {}, {quiet10, quiet20, stop30}}),
    [](const auto& info) { return info.param.name; });

TEST(CollectTest, WithoutDefaultQueueOnlyGeneralListsCount) {
  testsupport::LogCapture log;
  auto generalQ = std::make_shared<PrinterQueue>(20);
  generalQ->put(listOf({"X"}));
  EXPECT_EQ(namesOf(collectAllPrinters(nullptr, generalQ, 50ms)), std::vector<std::string>{"X"});
}

TEST(CollectTest, ListArrivingAsTheLastPeriodEndsIsKeptWhole) {
  // Whatever wins the race, a list is either collected whole or still
  // queued once its sender is done: never lost, never split. The sender
  // puts it within a few milliseconds either side of the third period's end.
  constexpr auto shortPeriod = 40ms;
  for (int i = 0; i < 10; ++i) {
    testsupport::LogCapture log;
    auto generalQ = std::make_shared<PrinterQueue>(20);
    const auto sendAt = 3 * shortPeriod + std::chrono::milliseconds(i - 5);
    std::thread sender([generalQ, sendAt] {
      std::this_thread::sleep_for(sendAt);
      generalQ->put(listOf({"A", "B"}));
    });
    const PrinterList got = collectAllPrinters(nullptr, generalQ, shortPeriod);
    sender.join();
    const size_t left = generalQ->size();
    EXPECT_TRUE((got.size() == 2 && left == 0) || (got.empty() && left == 1))
        << "sent after " << sendAt.count() << " ms: " << got.size() << " collected, " << left
        << " left queued";
  }
}

TEST(CollectTest, ListsThatKeepComingAreCutOffByTheBound) {
  // A list every 60 ms never lets a 100-ms quiet period pass; the bound of
  // 450 ms ends the collection with what came by then.
  testsupport::LogCapture log;
  auto generalQ = std::make_shared<PrinterQueue>(20);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      generalQ->put(listOf({"P"}));
      std::this_thread::sleep_for(60ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const PrinterList got = collectAllPrinters(nullptr, generalQ, 100ms, 450ms);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 700ms);
  EXPECT_GE(got.size(), 5u);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back().rfind("SUPPORT: Found ", 0), 0u) << log.messages().back();
}

// Records what sendRequests starts, in order.
struct Recorder {
  std::vector<std::string> calls;
  std::shared_ptr<PrinterQueue> defaultQ = std::make_shared<PrinterQueue>(0);
  std::shared_ptr<PrinterQueue> generalQ = std::make_shared<PrinterQueue>(20);
  TaskLauncher launcher() {
    TaskLauncher l;
    l.getListFromServer = [this](const std::string& host, std::shared_ptr<PrinterQueue> q) {
      calls.push_back((q == defaultQ ? "default " : q == generalQ ? "general " : "other ") + host);
    };
    l.queryMDNSServers = [this](auto, std::shared_ptr<PrinterQueue> q) {
      calls.push_back(q == generalQ ? "queryMDNSServers" : "queryMDNSServers wrong queue");
    };
    l.findHostsFromMDNS = [this](auto) { calls.push_back("findHostsFromMDNS"); };
    l.findHostsFromDNSSD = [this](auto, std::vector<std::string> domains) {
      std::string call = "findHostsFromDNSSD";
      for (const auto& d : domains) call += " " + d;
      calls.push_back(call);
    };
    return l;
  }
};

class SendRequestsTest : public testing::Test {
 protected:
  void SetUp() override { savedDomains_ = getSearchDomains; }
  void TearDown() override {
    getSearchDomains = savedDomains_;
    hardcodedServer.clear();
  }

 private:
  decltype(getSearchDomains) savedDomains_;
};

TEST_F(SendRequestsTest, CandidatesForTwoSearchDomainsInOrder) {
  getSearchDomains = [] { return std::vector<std::string>{"corp.example", "lab.example"}; };
  Recorder r;
  sendRequests(r.defaultQ, r.generalQ, r.launcher());
  std::vector<std::string> want = {
      "queryMDNSServers",
      "default rpc.zk-printer-discovery.corp.example:9164",
      "default rpc.zk-printer-discovery.lab.example:9164",
      "default rpc.zk-printer-discovery.:9164",
      "findHostsFromMDNS",
      "findHostsFromDNSSD corp.example lab.example",
  };
  for (const char* suffix : {"corp.example", "lab.example", ""}) {
    for (int i = 1; i <= 20; ++i) {
      want.push_back("general rpc.zk-printer-discovery-" + std::to_string(i) + "." + suffix +
                     ":9164");
    }
  }
  want.push_back("general localhost:9164");
  EXPECT_EQ(r.calls, want);
}

TEST_F(SendRequestsTest, CandidatesWithoutSearchDomains) {
  getSearchDomains = [] { return std::vector<std::string>{}; };
  Recorder r;
  sendRequests(r.defaultQ, r.generalQ, r.launcher());
  ASSERT_EQ(r.calls.size(), 1u + 1 + 1 + 1 + 20 + 1);
  EXPECT_EQ(r.calls[1], "default rpc.zk-printer-discovery.:9164");
  EXPECT_EQ(r.calls[3], "findHostsFromDNSSD");
  EXPECT_EQ(r.calls[4], "general rpc.zk-printer-discovery-1.:9164");
  EXPECT_EQ(r.calls[23], "general rpc.zk-printer-discovery-20.:9164");
  EXPECT_EQ(r.calls[24], "general localhost:9164");
}

TEST_F(SendRequestsTest, HardcodedServerAlone) {
  bool domainsAsked = false;
  getSearchDomains = [&] {
    domainsAsked = true;
    return std::vector<std::string>{"corp.example"};
  };
  hardcodedServer = "printsrv:9164";
  testsupport::LogCapture log;
  Recorder r;
  sendRequests(r.defaultQ, r.generalQ, r.launcher());
  EXPECT_EQ(r.calls, std::vector<std::string>{"default printsrv:9164"});
  EXPECT_FALSE(domainsAsked);
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "DEV: Hardcoded server name is set to \"printsrv:9164\". will only send request to it"});
}

}  // namespace
}  // namespace discovery
