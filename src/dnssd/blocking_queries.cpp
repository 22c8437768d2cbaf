/*
 * Runs blocking calls on separate tasks and brings their results back to the thread that asks.
 * send() only queues a prepared call; collect() starts queued calls while worker slots are free,
 * then delivers the finished answers; await() sleeps until there is something to collect. The
 * tasks and the asking thread share just the inbox, under its mutex, while the waiting queue has
 * no lock and must stay on the asking thread.
 */
#include "dnssd/blocking_queries.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace dnssd {
namespace {

// Answers leave the workers through here; it outlives an abandoned worker.
struct Inbox {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::pair<uint64_t, util::Expected<Records>>> answers;
  // Tasks started and not yet finished, guarded by `mu` like the answers.
  size_t workers = 0;
};

class BlockingQueries final : public SystemQueries {
 public:
  BlockingQueries(PrepareQuery prepare, size_t maxWorkers, util::TaskStarter startTask,
                  Arrived arrived, const util::Clock& clock)
      : prepare_(std::move(prepare)),
        maxWorkers_(maxWorkers),
        startTask_(std::move(startTask)),
        arrived_(std::move(arrived)),
        clock_(clock) {}

  util::Status send(uint64_t id, const Question& question) override {
    auto query = prepare_(question);
    if (!query) return util::fail(query.error());
    waiting_.push_back(Waiting{id, std::move(*query)});
    return util::ok();
  }

  void collect() override {
    startWorkers();
    takeAnswers();
  }

  // Drops only a call that has not started. A running one keeps its slot, and its answer still
  // reaches arrived_, which must tolerate an id that is already over.
  void abandon(uint64_t id) override {
    std::erase_if(waiting_, [&](const Waiting& w) { return w.id == id; });
  }

  util::Status await(util::Clock::time_point deadline) override {
    std::unique_lock lock(inbox_->mu);
    // Rechecked after each wake-up, which may be spurious. Reaching the deadline also returns ok.
    while (inbox_->answers.empty() && clock_.now() < deadline)
      clock_.waitUntil(inbox_->arrived, lock, deadline);
    return util::ok();
  }

 private:
  struct Waiting {
    uint64_t id;
    BlockingQuery query;
  };

  void startWorkers() {
    while (!waiting_.empty()) {
      {
        std::lock_guard lock(inbox_->mu);
        // With two slots and five queued calls, two start and three stay queued for a later
        // collect().
        if (inbox_->workers >= maxWorkers_) return;
        // Counted before the start, because the task may finish and decrement the count before
        // startTask_ returns.
        ++inbox_->workers;
      }
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      // Captures the inbox, not `this`, so the task may outlive this object.
      auto started = startTask_([inbox = inbox_, id = w.id, query = std::move(w.query)] {
        auto result = query();
        // Locked only after the call returns; otherwise one slow query would block every other
        // user of the inbox.
        std::lock_guard lock(inbox->mu);
        inbox->answers.emplace_back(id, std::move(result));
        --inbox->workers;
        inbox->arrived.notify_all();
      });
      if (!started) {
        {
          std::lock_guard lock(inbox_->mu);
          --inbox_->workers;
        }
        arrived_(w.id, util::fail(started.error()));
      }
    }
  }

  void takeAnswers() {
    std::deque<std::pair<uint64_t, util::Expected<Records>>> answers;
    {
      std::lock_guard lock(inbox_->mu);
      // Swapped out under the lock so that the callbacks run without it.
      answers.swap(inbox_->answers);
    }
    for (auto& [id, result] : answers) arrived_(id, std::move(result));
  }

  const PrepareQuery prepare_;
  const size_t maxWorkers_;
  const util::TaskStarter startTask_;
  const Arrived arrived_;
  const util::Clock& clock_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::deque<Waiting> waiting_;
};

}  // namespace

std::unique_ptr<SystemQueries> makeBlockingQueries(PrepareQuery prepare, size_t maxWorkers,
                                                   util::TaskStarter startTask, Arrived arrived,
                                                   const util::Clock& clock) {
  return std::make_unique<BlockingQueries>(std::move(prepare), maxWorkers, std::move(startTask),
                                           std::move(arrived), clock);
}

}  // namespace dnssd
