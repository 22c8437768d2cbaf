// The book lives on the one thread that asks and waits: results reach it
// only from inside the SystemQueries' calls on that thread (c-ares calls
// back inside its send and its wait; the workers of DnsQuery_W leave theirs
// in an inbox that collect() empties), so it needs no lock. A result is
// handed to its handler from wait(), never from inside ask(), so a handler
// may ask again; wait() returns once no question is open and nothing is
// left to hand out.
#include "dnssd/questions.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace dnssd {
namespace {

class QuestionsResolver final : public Resolver {
 public:
  QuestionsResolver(std::shared_ptr<const util::Clock> clock, const MakeSystemQueries& make)
      : clock_(std::move(clock)),
        system_(make(
            [this](uint64_t id, util::Expected<Records> result) { finish(id, std::move(result)); },
            *clock_)) {}

  void ask(const Question& question, util::Clock::time_point until, Answered answered) override {
    const uint64_t id = nextId_++;
    open_.emplace(id, Open{std::move(answered), until});
    if (auto sent = system_->send(id, question); !sent) finish(id, util::fail(sent.error()));
  }

  void wait() override {
    // What came while asking or waiting goes to its handlers before the
    // deadlines are looked at again; what collect() takes in, and what
    // timed out, goes together after them, in that order.
    handOut();
    for (;;) {
      system_->collect();
      expire(clock_->now());
      if (!ready_.empty()) {
        handOut();  // its handlers may ask again
        continue;
      }
      if (open_.empty()) return;
      if (auto waited = system_->await(nextDeadline()); !waited) failAll(waited.error());
      handOut();
    }
  }

 private:
  struct Open {
    Answered answered;
    util::Clock::time_point until;
  };

  // Moves an open question's result to the handlers' queue; a question that
  // is over already is gone.
  void finish(uint64_t id, util::Expected<Records> result) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    ready_.emplace_back(std::move(it->second.answered), std::move(result));
    open_.erase(it);
  }

  void expire(util::Clock::time_point now) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      ready_.emplace_back(std::move(it->second.answered), util::fail(ErrTimedOut()));
      system_->abandon(it->first);
      it = open_.erase(it);
    }
  }

  void failAll(const util::Error& error) {
    for (auto& [id, open] : open_) {
      ready_.emplace_back(std::move(open.answered), util::fail(error));
      system_->abandon(id);
    }
    open_.clear();
  }

  // Runs the handlers of what has come, in the order it came.
  void handOut() {
    while (!ready_.empty()) {
      auto [answered, result] = std::move(ready_.front());
      ready_.pop_front();
      answered(std::move(result));
    }
  }

  util::Clock::time_point nextDeadline() const {
    util::Clock::time_point next = util::Clock::time_point::max();
    for (const auto& [id, open] : open_) next = std::min(next, open.until);
    return next;
  }

  const std::shared_ptr<const util::Clock> clock_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Open> open_;
  std::deque<std::pair<Answered, util::Expected<Records>>> ready_;
  // Last, so that it goes first: what it still calls back finds the book.
  const std::unique_ptr<SystemQueries> system_;
};

}  // namespace

std::unique_ptr<Resolver> makeQuestionsResolver(std::shared_ptr<const util::Clock> clock,
                                                const MakeSystemQueries& make) {
  return std::make_unique<QuestionsResolver>(std::move(clock), make);
}

}  // namespace dnssd
