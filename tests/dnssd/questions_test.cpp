// The book of a system resolver's questions on a manual clock: deadlines,
// late answers, what handlers ask, and the order results are handed out,
// with scripted name servers in place of the platform's library.
#include "dnssd/questions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/manual_clock.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;

// Name servers as a table: a name answers after its delay (inside send
// when 0), is refused at send, or never answers. The library's wait moves
// the clock on to the next answer or to the deadline, whichever is first.
struct ScriptedNameServers {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  const util::Clock::time_point start = clock->now();
  std::map<std::string, std::chrono::steady_clock::duration> answerAfter;
  std::map<std::string, std::string> refused;
  std::optional<std::string> waitFails;
  // Answers are handed over by collect() (as workers' are) instead of in
  // the wait (as c-ares's are).
  bool answersInCollect = false;

  std::vector<std::string> abandoned;
  int waits = 0;
};

class ScriptedQueries final : public SystemQueries {
 public:
  ScriptedQueries(ScriptedNameServers& servers, Arrived arrived)
      : servers_(servers), arrived_(std::move(arrived)) {}

  util::Status send(uint64_t id, const Question& question) override {
    const std::string name = question.name.text();
    names_[id] = name;
    if (auto r = servers_.refused.find(name); r != servers_.refused.end())
      return util::fail(util::Error::New(r->second));
    auto after = servers_.answerAfter.find(name);
    if (after == servers_.answerAfter.end()) return util::ok();
    if (after->second == 0s) {
      arrived_(id, Records{});
    } else {
      due_.push_back({servers_.clock->now() + after->second, id});
    }
    return util::ok();
  }

  void collect() override {
    if (servers_.answersInCollect) handOverDue();
  }

  void abandon(uint64_t id) override { servers_.abandoned.push_back(names_[id]); }

  util::Status await(util::Clock::time_point deadline) override {
    // A resolver that does not see its deadlines come would wait for ever:
    // past a hundred waits, its questions' time is up.
    if (++servers_.waits > 100) {
      servers_.clock->advance(1h);
      return util::fail(util::Error::New("waited on and on"));
    }
    if (servers_.waitFails) return util::fail(util::Error::New(*servers_.waitFails));
    auto to = deadline;
    for (const auto& [at, id] : due_) to = std::min(to, at);
    if (to > servers_.clock->now()) servers_.clock->advance(to - servers_.clock->now());
    if (!servers_.answersInCollect) handOverDue();
    return util::ok();
  }

 private:
  // Every answer that is due, late ones included, in the order they fall due.
  void handOverDue() {
    std::stable_sort(due_.begin(), due_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    while (!due_.empty() && due_.front().first <= servers_.clock->now()) {
      const uint64_t id = due_.front().second;
      due_.erase(due_.begin());
      arrived_(id, Records{});
    }
  }

  ScriptedNameServers& servers_;
  const Arrived arrived_;
  std::map<uint64_t, std::string> names_;
  std::vector<std::pair<util::Clock::time_point, uint64_t>> due_;
};

// The resolver under test and what its handlers were given, as
// "name result @ms".
struct ScriptedResolver {
  explicit ScriptedResolver(ScriptedNameServers& servers)
      : servers(servers),
        resolver(
            makeQuestionsResolver(servers.clock, [&servers](Arrived arrived, const util::Clock&) {
              return std::make_unique<ScriptedQueries>(servers, std::move(arrived));
            })) {}

  // Asks `name` until `time` from now; `then` runs after its result is noted.
  void ask(
      const std::string& name, std::chrono::steady_clock::duration time,
      std::function<void()> then = [] {}) {
    auto dns = mdns::DnsName::fromDotted(name);
    ASSERT_TRUE(dns);
    resolver->ask(Question{*dns, mdns::kTypePTR}, servers.clock->now() + time,
                  [this, name, then](util::Expected<Records> result) {
                    const std::string what = result ? "answered"
                                             : result.error().is(ErrTimedOut())
                                                 ? "timed out"
                                                 : result.error().text();
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        servers.clock->now() - servers.start);
                    results.push_back(name + " " + what + " @" + std::to_string(ms.count()));
                    then();
                  });
  }

  ScriptedNameServers& servers;
  std::unique_ptr<Resolver> resolver;
  std::vector<std::string> results;
};

TEST(Questions, EachEndsAtItsOwnDeadlineOnTheGivenClock) {
  ScriptedNameServers servers;
  servers.answerAfter = {{"quick.example.", 1s}, {"late.example.", 4s}};
  ScriptedResolver r(servers);
  r.ask("quick.example.", 3s);
  r.ask("silent.example.", 2s);
  r.ask("late.example.", 3s);  // its answer comes after its deadline and is dropped
  r.ask("long.example.", 5s);
  r.resolver->wait();

  EXPECT_EQ(r.results, (std::vector<std::string>{
                           "quick.example. answered @1000", "silent.example. timed out @2000",
                           "late.example. timed out @3000", "long.example. timed out @5000"}));
  EXPECT_EQ(servers.abandoned,
            (std::vector<std::string>{"silent.example.", "late.example.", "long.example."}));
  EXPECT_EQ(servers.clock->now() - servers.start, 5s);
}

// A handler's questions are waited for too, each with its own time; one
// asked with no time left fails without a wait. Nothing is handed out
// inside ask(), even what the system settles at once.
TEST(Questions, WhatHandlersAskIsWaitedForAndNothingComesInsideAsk) {
  ScriptedNameServers servers;
  servers.answerAfter = {{"first.example.", 1s}, {"second.example.", 1s}, {"atonce.example.", 0s}};
  servers.refused = {{"refused.example.", "a label with a dot cannot be asked"}};
  ScriptedResolver r(servers);
  bool insideAsk = false;
  auto askOutsideHandler = [&](
                               const std::string& name, std::chrono::steady_clock::duration time,
                               std::function<void()> then = [] {}) {
    insideAsk = true;
    r.ask(name, time, [&, then] {
      EXPECT_FALSE(insideAsk);
      then();
    });
    insideAsk = false;
  };
  askOutsideHandler("first.example.", 3s, [&] {
    askOutsideHandler("second.example.", 3s, [&] { askOutsideHandler("no-time.example.", 0s); });
  });
  askOutsideHandler("atonce.example.", 3s);
  askOutsideHandler("refused.example.", 3s);
  EXPECT_TRUE(r.results.empty());
  r.resolver->wait();

  EXPECT_EQ(r.results, (std::vector<std::string>{
                           "atonce.example. answered @0",
                           "refused.example. a label with a dot cannot be asked @0",
                           "first.example. answered @1000", "second.example. answered @2000",
                           "no-time.example. timed out @2000"}));
  EXPECT_EQ(servers.clock->now() - servers.start, 2s);
}

TEST(Questions, AFailedWaitFailsEveryOpenQuestion) {
  ScriptedNameServers servers;
  servers.waitFails = "poll failed";
  ScriptedResolver r(servers);
  r.ask("one.example.", 3s);
  r.ask("two.example.", 3s);
  r.resolver->wait();
  EXPECT_EQ(r.results, (std::vector<std::string>{"one.example. poll failed @0",
                                                 "two.example. poll failed @0"}));
  EXPECT_EQ(servers.abandoned, (std::vector<std::string>{"one.example.", "two.example."}));
}

// An answer and another question's deadline in the same turn, where the
// answer's handler asks a name refused at once. The order of the log's
// lines follows the library: an answer that came inside the wait (c-ares)
// is handed out before the turn's deadlines are looked at, so the refusal
// comes before the time-out; answers collected from workers (DnsQuery_W)
// go out with the turn's time-outs, so it comes after.
TEST(Questions, ResultsOfOneTurnInTheOrderTheLibraryGivesThem) {
  for (const bool inCollect : {false, true}) {
    ScriptedNameServers servers;
    servers.answersInCollect = inCollect;
    servers.answerAfter = {{"answered.example.", 2s}};
    servers.refused = {{"refused.example.", "refused"}};
    ScriptedResolver r(servers);
    r.ask("answered.example.", 3s, [&] { r.ask("refused.example.", 3s); });
    r.ask("silent.example.", 2s);
    r.resolver->wait();
    const std::vector<std::string> inWait = {"answered.example. answered @2000",
                                             "refused.example. refused @2000",
                                             "silent.example. timed out @2000"};
    const std::vector<std::string> collected = {"answered.example. answered @2000",
                                                "silent.example. timed out @2000",
                                                "refused.example. refused @2000"};
    EXPECT_EQ(r.results, inCollect ? collected : inWait) << "answers in collect: " << inCollect;
  }
}

}  // namespace
}  // namespace dnssd
