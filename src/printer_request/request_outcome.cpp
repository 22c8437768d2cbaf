/*
 * Ties a request's end to the lifetime of its Report: listPut only records a list, and the
 * destructor marks the outcome over and wakes every waiter.
 */
#include "printer_request/request_outcome.h"

namespace discovery {

RequestOutcome::Report::~Report() {
  {
    std::lock_guard lock(outcome_->mu_);
    outcome_->over_ = true;
  }
  outcome_->ended_.notify_all();
}

void RequestOutcome::Report::listPut() {
  std::lock_guard lock(outcome_->mu_);
  outcome_->listPut_ = true;
}

std::pair<std::shared_ptr<RequestOutcome>, std::shared_ptr<RequestOutcome::Report>>
RequestOutcome::start() {
  auto outcome = std::make_shared<RequestOutcome>();
  auto report = std::make_shared<Report>(outcome);
  return {std::move(outcome), std::move(report)};
}

bool RequestOutcome::wait() {
  std::unique_lock lock(mu_);
  // The predicate lets a caller that arrives after the end return at once.
  ended_.wait(lock, [&] { return over_; });
  return listPut_;
}

bool RequestOutcome::over() {
  std::lock_guard lock(mu_);
  return over_;
}

}  // namespace discovery
