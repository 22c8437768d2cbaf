// A queue that many senders share and no one of them can fill.
//
// Every item comes with the key of its sender (for what arrives from the
// network, the address it came from). A key holds at most `perKey` items and
// the queue at most `total`; a put never waits: beyond its key's bound the
// key's oldest item is dropped, and when the queue is full the oldest item of
// the key holding most. Takers get the keys' items in turn, so a sender with
// many items waiting delays another sender's first item by one item at most.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {

template <typename T>
class FairQueue {
 public:
  FairQueue(size_t perKey, size_t total) : perKey_(perKey), total_(total) {}
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Adds `item` under `key` and gives back what was dropped to make room.
  std::vector<T> put(const std::string& key, T item) {
    std::vector<T> dropped;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it == lanes_.end()) {
        order_.push_back(key);
        it = lanes_.emplace(key, Lane{{}, std::prev(order_.end())}).first;
      }
      Lane& lane = it->second;
      if (lane.items.size() >= perKey_) {
        dropped.push_back(popOldest(lane));
      } else if (size_ >= total_) {
        auto fullest = fullestLane();
        dropped.push_back(popOldest(fullest->second));
        if (fullest->second.items.empty()) forget(fullest);
      }
      lane.items.push_back(std::move(item));
      ++size_;
      ++generation_;
    }
    changed_.notify_all();
    return dropped;
  }

  // Waits for an item whose key `allowed` accepts and takes it, the keys in
  // turn. `allowed` is asked under the queue's lock; when what it looks at
  // changes elsewhere, call recheck().
  template <typename Allowed>
  std::pair<std::string, T> take(Allowed allowed) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto out = takeAllowed(allowed)) return std::move(*out);
      const uint64_t seen = generation_;
      changed_.wait(lock, [&] { return generation_ != seen; });
    }
  }
  std::pair<std::string, T> take() { return take(anyKey); }

  // Takes an item if one is there now.
  std::optional<std::pair<std::string, T>> tryTake() {
    std::lock_guard lock(mu_);
    return takeAllowed(anyKey);
  }

  // Wakes takers to ask their `allowed` again.
  void recheck() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    changed_.notify_all();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  struct Lane {
    std::deque<T> items;
    std::list<std::string>::iterator inOrder;
  };

  static bool anyKey(const std::string&) { return true; }

  // The oldest item of the first key in turn that `allowed` accepts; the
  // caller holds the lock.
  template <typename Allowed>
  std::optional<std::pair<std::string, T>> takeAllowed(Allowed& allowed) {
    for (auto key = order_.begin(); key != order_.end(); ++key) {
      if (!allowed(*key)) continue;
      auto lane = lanes_.find(*key);
      std::pair<std::string, T> out{*key, popOldest(lane->second)};
      // Its next item waits for the other keys' turns.
      order_.splice(order_.end(), order_, key);
      if (lane->second.items.empty()) forget(lane);
      return out;
    }
    return std::nullopt;
  }

  T popOldest(Lane& lane) {
    T oldest = std::move(lane.items.front());
    lane.items.pop_front();
    --size_;
    return oldest;
  }

  using Lanes = std::unordered_map<std::string, Lane>;

  // The lane holding most, the first of them in turn order.
  typename Lanes::iterator fullestLane() {
    auto fullest = lanes_.end();
    for (const auto& key : order_) {
      auto it = lanes_.find(key);
      if (fullest == lanes_.end() || it->second.items.size() > fullest->second.items.size())
        fullest = it;
    }
    return fullest;
  }

  // A key with nothing waiting is forgotten, so the keys held follow the
  // items held, not every sender ever heard.
  void forget(typename Lanes::iterator lane) {
    order_.erase(lane->second.inOrder);
    lanes_.erase(lane);
  }

  const size_t perKey_;
  const size_t total_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::string> order_;  // the keys holding items, next turn first
  Lanes lanes_;
  size_t size_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace util
