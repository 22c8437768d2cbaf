// What one printer-list request came to, for a caller that must know before
// it goes on: a DNS-SD instance asks its next SRV target only when this one
// gave nothing, and a server that another task is asking already is waited
// for rather than asked twice.
//
// A request's exchanges run in tasks of their own (getListFromServer), so
// the request is over only when the last of them is: every task holds a
// copy of the request's Report, and the outcome is settled when the last
// copy is gone, however the task ended (a failure, an exception, a task
// that never started).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace discovery {

class RequestOutcome {
 public:
  // What the tasks of one request hold.
  class Report {
   public:
    explicit Report(std::shared_ptr<RequestOutcome> outcome) : outcome_(std::move(outcome)) {}
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // One of the request's exchanges put a list.
    void listPut();

   private:
    std::shared_ptr<RequestOutcome> outcome_;
  };

  // A new outcome and the one Report that the request's tasks share.
  static std::pair<std::shared_ptr<RequestOutcome>, std::shared_ptr<Report>> start();

  // Waits until the request is over; true when one of its exchanges put a
  // list. An exchange ends within the HTTP client's deadline.
  bool wait();

  // Whether it is over now.
  bool over();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool over_ = false;
  bool listPut_ = false;
};

}  // namespace discovery
