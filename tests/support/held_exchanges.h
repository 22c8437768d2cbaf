// HTTP exchanges that hang until the test lets them go, for the bounds on
// how many requests run at once: each send waits, and the hosts asked and
// the number still waiting can be read meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"

namespace testsupport {

struct HeldExchanges {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int mostAtOnce = 0;
  bool letGo = false;
  std::vector<std::string> hosts;

  // Every exchange waits until release(), then fails.
  class Client final : public http::Client {
   public:
    explicit Client(HeldExchanges& held) : held_(held) {}
    util::Expected<http::Response> send(const http::Request& request) override {
      std::unique_lock lock(held_.mu);
      held_.hosts.push_back(request.host());
      ++held_.running;
      if (held_.running > held_.mostAtOnce) held_.mostAtOnce = held_.running;
      held_.changed.notify_all();
      held_.changed.wait(lock, [&] { return held_.letGo; });
      --held_.running;
      held_.changed.notify_all();
      return util::fail(util::Error::New("let go"));
    }

   private:
    HeldExchanges& held_;
  };

  // Waits until `done` holds; false after 5 s.
  template <typename Pred>
  bool waitUntil(Pred done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), done);
  }
  size_t asked() {
    std::lock_guard lock(mu);
    return hosts.size();
  }
  void release() {
    std::lock_guard lock(mu);
    letGo = true;
    changed.notify_all();
  }

  // A new set for each run of a test (one released by an earlier run holds
  // nothing), kept for the life of the process: request tasks may still
  // hold its clients when the test ends.
  static HeldExchanges& fresh() {
    static auto* all = new std::list<HeldExchanges>;
    return all->emplace_back();
  }
};

}  // namespace testsupport
