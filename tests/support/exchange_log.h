// What the test clients whose exchanges a test holds or scripts share
// (held_exchanges.h, scripted_exchanges.h): the hosts asked, in order, under
// a lock with a signal of change, a wait on them with a limit, the holding
// of an exchange until the test lets it go, and a fresh set for each run of
// a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// `Set` is the set's own type, which derives from this.
template <typename Set>
struct ExchangeLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> hosts;  // asked, in order

  // Waits until `done` holds; false after 5 s.
  template <typename Pred>
  bool waitUntil(Pred done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), done);
  }

  // With `lock` held on `mu`: counts the exchange in `now` (and `most`, the
  // most at once) while it waits until `letGo` holds.
  template <typename Pred>
  void holdUntil(std::unique_lock<std::mutex>& lock, int& now, int& most, Pred letGo) {
    ++now;
    most = std::max(most, now);
    changed.notify_all();
    changed.wait(lock, letGo);
    --now;
    changed.notify_all();
  }

  // A new set for each run of a test (one let go by an earlier run holds
  // nothing), kept for the life of the process: request tasks may still
  // hold its clients when the test ends.
  static Set& fresh() {
    static auto* all = new std::list<Set>;
    return all->emplace_back();
  }
};

}  // namespace testsupport
