#include "discovery/list_printers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_environment.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> namesOf(const PrinterList& list) {
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p->Name);
  return names;
}

// The collector's periods on the manual clock: time moves on in steps of
// half a second, and only once the collector has acted on the last step,
// so every run goes the same way however busy the machine is.
constexpr auto kStep = 500ms;

// Waits in real time until the collector has acted on the clock's present,
// or has returned.
void settle(const testsupport::ManualClock& clock, const std::future<PrinterList>& collection) {
  const uint64_t from = clock.waitsBegun();
  while (clock.waitsBegun() < from + 2 && collection.wait_for(0s) != std::future_status::ready) {
    std::this_thread::sleep_for(100us);
  }
}

bool over(const std::future<PrinterList>& collection) {
  return collection.wait_for(0s) == std::future_status::ready;
}

// Waits in real time, for at most a few seconds, until `done` holds or the
// collection is over.
template <typename Done>
void waitUntil(const std::future<PrinterList>& collection, Done done) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!done() && !over(collection) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100us);
  }
}

// One list put on a queue at a moment of the collection (a multiple of kStep).
struct Arrival {
  std::chrono::milliseconds at;
  bool onDefaultQueue;
  std::vector<const char*> names;
};

PrinterList listOf(const std::vector<const char*>& names) {
  PrinterList list;
  for (const char* name : names)
    list.push_back(std::make_shared<printerJSON>(printerJSON{name, "", "h:1"}));
  return list;
}

// A collection on the manual clock with lists arriving as given: what it
// gave and how long it took on that clock. `defaultQ` may be null.
struct Collected {
  PrinterList printers;
  std::chrono::steady_clock::duration took;
};
Collected collectWith(std::shared_ptr<PrinterQueue> defaultQ,
                      std::shared_ptr<PrinterQueue> generalQ,
                      const std::vector<Arrival>& arrivals) {
  testsupport::ManualClock clock;
  const auto start = clock.now();
  auto collection =
      std::async(std::launch::async, [&] { return collectAllPrinters(defaultQ, generalQ, clock); });
  std::vector<std::thread> handOffs;
  for (auto elapsed = 0ms; elapsed <= 2 * collectionBound; elapsed += kStep) {
    settle(clock, collection);
    if (over(collection)) break;
    for (const auto& a : arrivals) {
      if (a.at != elapsed) continue;
      if (a.onDefaultQueue) {
        // An unbuffered hand-off: the sender waits until it is taken, which
        // ends the collection.
        handOffs.emplace_back([defaultQ, list = listOf(a.names)] { defaultQ->put(list); });
        waitUntil(collection, [] { return false; });
        continue;
      }
      generalQ->put(listOf(a.names));
      waitUntil(collection, [&] { return generalQ->size() == 0; });
    }
    settle(clock, collection);
    if (over(collection)) break;
    clock.advance(kStep);
  }
  Collected got{collection.get(), clock.now() - start};
  for (auto& t : handOffs) t.join();
  return got;
}

struct CollectCase {
  std::string name;
  std::vector<Arrival> arrivals;
  std::vector<std::string> want;
  std::chrono::seconds wantTook;
  std::vector<std::string> wantLines;  // the collector's lines, in order
};

// A case shows as its name, in gtest's output and in ctest's list.
void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }

class CollectTest : public testing::TestWithParam<CollectCase> {};

TEST_P(CollectTest, StopsWhenItShould) {
  const CollectCase& c = GetParam();
  testsupport::LogCapture log;
  const Collected got = collectWith(std::make_shared<PrinterQueue>(0),
                                    std::make_shared<PrinterQueue>(20), c.arrivals);
  EXPECT_EQ(namesOf(got.printers), c.want);
  EXPECT_EQ(got.took, c.wantTook);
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
            "DefaultListFirst", {{2s, true, {"D"}}, {5s, false, {"G"}}}, {"D"}, 2s, {fromDefault}},
        CollectCase{"DefaultListAfterGeneralOnes",
                    {{1s, false, {"G1"}}, {3s, false, {"G2", "G3"}}, {6s, true, {"D1", "D2"}}},
                    {"D1", "D2"},
                    6s,
                    {fromDefault}},
        // Every list starts the quiet period afresh.
        CollectCase{"GeneralListsInFirstPeriod",
                    {{2s, false, {"A", "B"}}, {6s, false, {"C"}}},
                    {"A", "B", "C"},
                    16s,
                    {"SUPPORT: Found 3 printers after 10 seconds. Will stop searching now"}},
        CollectCase{"ListsAtThreeAndTwelveSeconds",
                    {{3s, false, {"A"}}, {12s, false, {"B"}}},
                    {"A", "B"},
                    22s,
                    {"SUPPORT: Found 2 printers after 10 seconds. Will stop searching now"}},
        CollectCase{
            "GeneralListInSecondPeriod",
            {{15s, false, {"A"}}},
            {"A"},
            25s,
            {quiet10, "SUPPORT: Found 1 printers after 20 seconds. Will stop searching now"}},
        CollectCase{"GeneralListInThirdPeriod",
                    {{25s, false, {"A"}}},
                    {"A"},
                    35s,
                    {quiet10, quiet20, stop30}},
        CollectCase{"NothingAtAll", {}, {}, 30s, {quiet10, quiet20, stop30}}),
    [](const auto& info) { return info.param.name; });

TEST(CollectTest, WithoutDefaultQueueOnlyGeneralListsCount) {
  testsupport::LogCapture log;
  const Collected got =
      collectWith(nullptr, std::make_shared<PrinterQueue>(20), {{0s, false, {"X"}}});
  EXPECT_EQ(namesOf(got.printers), std::vector<std::string>{"X"});
  EXPECT_EQ(got.took, 10s);
}

// The manual clock, with a list put on `queue` in the narrowest window of
// a collection: once the clock reads `putAt`, the collector's first look at
// the time queues the list (after its last look at the queue, before it
// decides that the period is over).
class ClockThatPutsAListAt final : public util::Clock {
 public:
  ClockThatPutsAListAt(testsupport::ManualClock& clock, time_point putAt,
                       std::shared_ptr<PrinterQueue> queue)
      : clock_(clock), putAt_(putAt), queue_(std::move(queue)) {}
  ~ClockThatPutsAListAt() override {
    if (sender_.joinable()) sender_.join();
  }

  time_point now() const override {
    const time_point t = clock_.now();
    if (t >= putAt_ && !sent_.exchange(true)) {
      // The list is queued at once; the sender's wake-up waits until the
      // collector lets go of what it waits on.
      sender_ = std::thread([queue = queue_] { queue->put(listOf({"A", "B"})); });
      while (queue_->size() == 0) std::this_thread::sleep_for(100us);
    }
    return t;
  }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    clock_.waitUntil(wake, lock, until);
  }
  void sleepFor(std::chrono::milliseconds period) const override { clock_.sleepFor(period); }

 private:
  testsupport::ManualClock& clock_;
  const time_point putAt_;
  const std::shared_ptr<PrinterQueue> queue_;
  mutable std::atomic<bool> sent_{false};
  mutable std::thread sender_;
};

TEST(CollectTest, ListArrivingAsTheLastPeriodEndsIsKeptWhole) {
  // A list that arrives as the third period ends is not collected, and not
  // lost either: it stays queued, whole, for whoever takes lists next.
  testsupport::LogCapture log;
  testsupport::ManualClock manual;
  auto generalQ = std::make_shared<PrinterQueue>(20);
  std::future<PrinterList> collection;
  {
    ClockThatPutsAListAt clock(manual, manual.now() + 3 * collectorPeriod, generalQ);
    collection = std::async(std::launch::async,
                            [&] { return collectAllPrinters(nullptr, generalQ, clock); });
    for (int period = 0; period < 3; ++period) {
      settle(manual, collection);
      manual.advance(collectorPeriod);
    }
    collection.wait();
  }
  EXPECT_TRUE(collection.get().empty());
  EXPECT_EQ(generalQ->size(), 1u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{quiet10, quiet20, stop30}));
}

TEST(CollectTest, ListsThatKeepComingAreCutOffByTheBound) {
  // A list every 6 s never lets a quiet period pass; the bound ends the
  // collection with what came by then.
  testsupport::LogCapture log;
  std::vector<Arrival> arrivals;
  for (auto at = 0s; at <= 2 * collectionBound; at += 6s) arrivals.push_back({at, false, {"P"}});
  const Collected got = collectWith(nullptr, std::make_shared<PrinterQueue>(20), arrivals);
  EXPECT_EQ(got.took, collectionBound);
  EXPECT_EQ(got.printers.size(), 10u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "SUPPORT: Found 10 printers after 60 seconds. Will stop searching now"});
}

// Records what sendRequests starts, in order.
struct Recorder {
  std::vector<std::string> calls;
  std::shared_ptr<PrinterQueue> defaultQ = std::make_shared<PrinterQueue>(0);
  std::shared_ptr<PrinterQueue> generalQ = std::make_shared<PrinterQueue>(20);
  std::shared_ptr<AskedHosts> asked;
  TaskLauncher launcher() {
    TaskLauncher l;
    l.getListFromServer = [this](const std::string& host, std::shared_ptr<PrinterQueue> q) {
      calls.push_back((q == defaultQ ? "default " : q == generalQ ? "general " : "other ") + host);
    };
    l.queryMDNSServers = [this](auto, std::shared_ptr<PrinterQueue> q,
                                std::shared_ptr<AskedHosts> a) {
      asked = a;
      calls.push_back(q == generalQ ? "queryMDNSServers" : "queryMDNSServers wrong queue");
    };
    l.findHostsFromMDNS = [this](auto) { calls.push_back("findHostsFromMDNS"); };
    l.findHostsFromDNSSD = [this](std::shared_ptr<PrinterQueue> q, std::shared_ptr<AskedHosts> a,
                                  std::vector<std::string> domains) {
      // Onto the general queue, with the memory of asked hosts that mDNS has.
      std::string call = q == generalQ && a && a == asked ? "findHostsFromDNSSD"
                                                          : "findHostsFromDNSSD wrong queue";
      for (const auto& d : domains) call += " " + d;
      calls.push_back(call);
    };
    return l;
  }
};

class SendRequestsTest : public testing::Test {
 protected:
  std::shared_ptr<Environment> env_ = testsupport::testEnvironment();
};

TEST_F(SendRequestsTest, CandidatesForTwoSearchDomainsInOrder) {
  env_->getSearchDomains = [] { return std::vector<std::string>{"corp.example", "lab.example"}; };
  Recorder r;
  sendRequests(*env_, r.defaultQ, r.generalQ, r.launcher());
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
  Recorder r;
  sendRequests(*env_, r.defaultQ, r.generalQ, r.launcher());
  ASSERT_EQ(r.calls.size(), 1u + 1 + 1 + 1 + 20 + 1);
  EXPECT_EQ(r.calls[1], "default rpc.zk-printer-discovery.:9164");
  EXPECT_EQ(r.calls[3], "findHostsFromDNSSD");
  EXPECT_EQ(r.calls[4], "general rpc.zk-printer-discovery-1.:9164");
  EXPECT_EQ(r.calls[23], "general rpc.zk-printer-discovery-20.:9164");
  EXPECT_EQ(r.calls[24], "general localhost:9164");
}

TEST_F(SendRequestsTest, HardcodedServerAlone) {
  bool domainsAsked = false;
  env_->getSearchDomains = [&] {
    domainsAsked = true;
    return std::vector<std::string>{"corp.example"};
  };
  env_->options.hardcodedServer = "printsrv:9164";
  testsupport::LogCapture log;
  Recorder r;
  sendRequests(*env_, r.defaultQ, r.generalQ, r.launcher());
  EXPECT_EQ(r.calls, std::vector<std::string>{"default printsrv:9164"});
  EXPECT_FALSE(domainsAsked);
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "DEV: Hardcoded server name is set to \"printsrv:9164\". will only send request to it"});
}

}  // namespace
}  // namespace discovery
