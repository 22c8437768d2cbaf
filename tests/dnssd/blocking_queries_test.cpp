// Questions put through a blocking call (DnsQuery_W's way) on workers, on a
// manual clock: the bound on workers, abandoned ones included, questions
// waiting for a worker or their deadline, and the questions that cannot go
// out. The calls are the test's own and hang until it lets them go.
#include "dnssd/blocking_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/manual_clock.h"

namespace dnssd {
namespace {

using namespace std::chrono_literals;

// Blocking calls that hang until released, each on a thread of its own.
class HangingCalls {
 public:
  ~HangingCalls() {
    release();
    for (auto& t : threads_) t.join();
  }

  util::Expected<BlockingQuery> prepare(const Question& question) {
    return BlockingQuery([this, name = question.name.text()]() -> util::Expected<Records> {
      std::unique_lock lock(mu_);
      begun_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      ++ended_;
      changed_.notify_all();
      return Records{};
    });
  }

  util::Status start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
    return util::ok();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  // The names of the calls that began, sorted: workers begin in any order.
  std::vector<std::string> begun() {
    std::lock_guard lock(mu_);
    auto names = begun_;
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether `count` calls began (or ended) within a few seconds.
  bool waitBegun(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return begun_.size() >= count; });
  }
  bool waitEnded(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return ended_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> begun_;
  size_t ended_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// A resolver over the hanging calls with `maxWorkers`, and the results its
// handlers were given ("name result @ms"), which the test reads while the
// resolver waits on a thread of its own.
struct WorkerResolver {
  WorkerResolver(size_t maxWorkers, util::TaskStarter startTask = {}) {
    if (!startTask) startTask = [this](std::function<void()> task) { return calls.start(task); };
    resolver = makeQuestionsResolver(clock, [&](Arrived arrived, const util::Clock& c) {
      return makeBlockingQueries([this](const Question& q) { return calls.prepare(q); }, maxWorkers,
                                 startTask, std::move(arrived), c);
    });
  }

  void ask(const std::string& name, std::chrono::steady_clock::duration time) {
    auto dns = mdns::DnsName::fromDotted(name);
    ASSERT_TRUE(dns);
    resolver->ask(Question{*dns, mdns::kTypeSRV}, clock->now() + time,
                  [this, name](util::Expected<Records> result) {
                    const std::string what = result ? "answered"
                                             : result.error().is(ErrTimedOut())
                                                 ? "timed out"
                                                 : result.error().text();
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
                    std::lock_guard lock(mu);
                    results.push_back(name + " " + what + " @" + std::to_string(ms.count()));
                  });
  }

  std::vector<std::string> resultsNow() {
    std::lock_guard lock(mu);
    return results;
  }

  // Moves the clock on and returns once the waiting resolver has acted on
  // it: two more of its waits have begun (ManualClock::waitsBegun).
  bool advanceAndSettle(std::chrono::steady_clock::duration by) {
    clock->advance(by);
    const uint64_t from = clock->waitsBegun();
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (clock->waitsBegun() < from + 2) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }

  HangingCalls calls;  // first, so that it goes last, once its threads are let go and joined
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  const util::Clock::time_point start = clock->now();
  std::unique_ptr<Resolver> resolver;
  std::mutex mu;
  std::vector<std::string> results;
};

// Two workers, both held by calls that never return: their questions are
// given up at their deadline, yet the workers stay taken, so a third
// question waits and is given up at its own deadline without ever being
// asked. Once the calls return, the workers serve the next question, and
// the question given up is not asked then either.
TEST(BlockingQueries, AbandonedCallsKeepTheirWorkers) {
  WorkerResolver r(2);
  r.ask("a.example.", 1s);
  r.ask("b.example.", 1s);
  r.ask("c.example.", 5s);
  std::thread waiter([&] { r.resolver->wait(); });
  ASSERT_TRUE(r.calls.waitBegun(2));
  ASSERT_TRUE(r.advanceAndSettle(0s));
  EXPECT_EQ(r.calls.begun(), (std::vector<std::string>{"a.example.", "b.example."}));

  ASSERT_TRUE(r.advanceAndSettle(1s));
  EXPECT_EQ(r.resultsNow(),
            (std::vector<std::string>{"a.example. timed out @1000", "b.example. timed out @1000"}));
  EXPECT_EQ(r.calls.begun().size(), 2u);

  r.clock->advance(4s);
  waiter.join();
  EXPECT_EQ(r.resultsNow().back(), "c.example. timed out @5000");
  EXPECT_EQ(r.calls.begun().size(), 2u);

  // The calls return; their answers are dropped, and their workers free.
  r.calls.release();
  ASSERT_TRUE(r.calls.waitEnded(2));
  r.ask("d.example.", 3s);
  r.resolver->wait();
  EXPECT_EQ(r.resultsNow().back(), "d.example. answered @5000");
  EXPECT_EQ(r.calls.begun(), (std::vector<std::string>{"a.example.", "b.example.", "d.example."}));
  EXPECT_EQ(r.resultsNow().size(), 4u);
}

TEST(BlockingQueries, AQuestionWithoutAWorkerFailsWithWhy) {
  WorkerResolver r(2, [](std::function<void()>) {
    return util::Status(util::fail(util::Error::New("no thread to be had")));
  });
  r.ask("a.example.", 3s);
  r.resolver->wait();
  EXPECT_EQ(r.resultsNow(), (std::vector<std::string>{"a.example. no thread to be had @0"}));
  EXPECT_TRUE(r.calls.begun().empty());
}

}  // namespace
}  // namespace dnssd
