// HTTP exchanges that hang until the test lets them go, for the bounds on
// how many requests run at once: each send waits, and the hosts asked and
// the number still waiting can be read meanwhile.
#pragma once

#include <cstddef>
#include <mutex>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "support/exchange_log.h"

namespace testsupport {

struct HeldExchanges : ExchangeLog<HeldExchanges> {
  int running = 0;
  int mostAtOnce = 0;
  bool letGo = false;

  // Every exchange waits until release(), then fails.
  class Client final : public http::Client {
   public:
    explicit Client(HeldExchanges& held) : held_(held) {}
    util::Expected<http::Response> send(const http::Request& request) override {
      std::unique_lock lock(held_.mu);
      held_.hosts.push_back(request.host());
      held_.holdUntil(lock, held_.running, held_.mostAtOnce, [&] { return held_.letGo; });
      return util::fail(util::Error::New("let go"));
    }

   private:
    HeldExchanges& held_;
  };

  size_t asked() {
    std::lock_guard lock(mu);
    return hosts.size();
  }
  void release() {
    std::lock_guard lock(mu);
    letGo = true;
    changed.notify_all();
  }
};

}  // namespace testsupport
