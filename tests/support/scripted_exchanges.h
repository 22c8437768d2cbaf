// HTTP exchanges whose outcome the test sets for each host: a printer list
// at once, a failure at once, or a wait until the test lets the host go and
// then either. The hosts asked, when, and how many exchanges are waiting
// can be read meanwhile. For the order in which servers are asked (a DNS-SD
// instance's SRV targets) and for how many are asked at once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "support/exchange_log.h"

namespace testsupport {

struct ScriptedExchanges : ExchangeLog<ScriptedExchanges> {
  enum class Way {
    fail,       // an error at once (refused, no address, TLS)
    list,       // 200 with a list of one printer named after the host
    emptyList,  // 200 with an empty list
    hold,       // waits until let go, then fails
    holdList,   // waits until let go, then a list
  };

  std::map<std::string, Way> ways;  // by host text; hosts not named fail
  std::set<std::string> letGo;      // held hosts let go
  bool allLetGo = false;
  int waiting = 0;
  int mostWaiting = 0;
  std::vector<std::chrono::steady_clock::time_point> askedAt;

  void set(const std::string& host, Way way) {
    std::lock_guard lock(mu);
    ways[host] = way;
  }

  class Client final : public http::Client {
   public:
    explicit Client(ScriptedExchanges& s) : s_(s) {}
    util::Expected<http::Response> send(const http::Request& request) override {
      const std::string host = request.host();
      std::unique_lock lock(s_.mu);
      s_.hosts.push_back(host);
      s_.askedAt.push_back(std::chrono::steady_clock::now());
      const auto it = s_.ways.find(host);
      const Way way = it == s_.ways.end() ? Way::fail : it->second;
      if (way == Way::hold || way == Way::holdList)
        s_.holdUntil(lock, s_.waiting, s_.mostWaiting,
                     [&] { return s_.allLetGo || s_.letGo.count(host) != 0; });
      else
        s_.changed.notify_all();
      if (way == Way::fail || way == Way::hold) return util::fail(util::Error::New("scripted"));
      http::Response response;
      response.statusCode = 200;
      response.status = "200 OK";
      response.requestHost = host;
      response.body =
          way == Way::emptyList ? "[]" : R"([{"name":")" + host + R"(","description":"d"}])";
      return response;
    }

   private:
    ScriptedExchanges& s_;
  };

  // The hosts asked so far.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu);
    return hosts;
  }
  void release(const std::string& host) {
    std::lock_guard lock(mu);
    letGo.insert(host);
    changed.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu);
    allLetGo = true;
    changed.notify_all();
  }
};

}  // namespace testsupport
