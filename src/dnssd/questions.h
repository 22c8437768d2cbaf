// The book a system resolver keeps of its questions, the same on every
// platform: which are open and until when, the results waiting for their
// handlers, and the wait that hands them out, timed by the clock it is
// given (the run's). What differs per platform is only how a question
// reaches the name servers and how its answer comes back, behind
// SystemQueries: c-ares in resolver_linux.cpp, DnsQuery_W on workers
// (blocking_queries.h) in resolver_windows.cpp. Tests put a fake there and
// move a manual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dnssd/resolver.h"
#include "util/clock.h"
#include "util/expected.h"

namespace dnssd {

// Gives the book the result of question number `id`; one whose question is
// over already (timed out) is dropped. Called only from inside the
// SystemQueries' own send, collect and await, on the thread that asks.
using Arrived = std::function<void(uint64_t id, util::Expected<Records> result)>;

// How a platform puts questions to its name servers.
class SystemQueries {
 public:
  virtual ~SystemQueries() = default;

  // Puts `question` to the name servers as number `id`; its result goes to
  // Arrived, possibly before this returns. A question the system cannot be
  // asked (its name) fails here and is never answered.
  virtual util::Status send(uint64_t id, const Question& question) = 0;

  // Hands Arrived what came in since the last call and starts what waited
  // for its turn.
  virtual void collect() {}

  // Question `id` is over without its answer: what it still holds can go.
  virtual void abandon(uint64_t /*id*/) {}

  // Waits until a result may have come or `deadline` has passed on the
  // clock; may return earlier. A failure fails every open question.
  virtual util::Status await(util::Clock::time_point deadline) = 0;
};

// Makes a platform's SystemQueries, which hands its results to `arrived`
// and times its waits on `clock`.
using MakeSystemQueries =
    std::function<std::unique_ptr<SystemQueries>(Arrived arrived, const util::Clock& clock)>;

// A resolver that keeps the book of its questions on `clock` and asks them
// through the SystemQueries that `make` returns.
std::unique_ptr<Resolver> makeQuestionsResolver(std::shared_ptr<const util::Clock> clock,
                                                const MakeSystemQueries& make);

}  // namespace dnssd
