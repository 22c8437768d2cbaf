// A bounded map whose keys belong to sources, and where no source can push
// out another's keys.
//
// Every key is added for a source (for what arrives from the network, the
// address it came from). The map holds at most `capacity` keys; to make room
// it forgets the least recently used key of the source holding the most
// keys, the adding source itself when it holds as many as any other. So a
// host that floods the map with made-up names only ever pushes out its own,
// while a host with a few keys keeps them.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace util {

template <typename Value>
class FairLruMap {
 public:
  explicit FairLruMap(size_t capacity) : capacity_(capacity) {}
  // The indexes point into the lists' nodes: moved along, never copied.
  FairLruMap(FairLruMap&&) = default;
  FairLruMap& operator=(FairLruMap&&) = default;
  FairLruMap(const FairLruMap&) = delete;
  FairLruMap& operator=(const FairLruMap&) = delete;

  // The value of `key`, now the most recently used of all and of its
  // source's; null when the key is not held.
  Value* use(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touch(it->second);
    return &it->second->value;
  }

  // The value of `key` without using it; null when not held.
  const Value* peek(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }

  // Adds `key` for `source` with `value`, as the most recently used, making
  // room first when the map is full. A key already held is used and keeps
  // its value and its source. True when the key was added; false, and
  // nothing held, when the capacity is 0.
  bool add(const std::string& key, const std::string& source, Value value) {
    if (auto it = index_.find(key); it != index_.end()) {
      touch(it->second);
      return false;
    }
    if (capacity_ == 0) return false;
    if (order_.size() >= capacity_) forgetOne(source);
    auto owner = sources_.find(source);
    if (owner == sources_.end()) owner = sources_.emplace(source, Source{}).first;
    order_.push_back(Node{key, &owner->first, std::move(value), {}});
    const auto node = std::prev(order_.end());
    const size_t held = owner->second.order.size();
    owner->second.order.push_back(node);
    recount(owner, held);
    node->inSource = std::prev(owner->second.order.end());
    index_.emplace(node->key, node);
    return true;
  }

  // Forgets `key`; false when it was not held.
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const auto node = it->second;
    index_.erase(it);
    remove(node);
    return true;
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }
  // How many keys `source` holds.
  size_t heldBy(const std::string& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.order.size();
  }

  // Calls `visit(key, value)` for every key, the most recently used first.
  template <typename Visit>
  void forEachRecentFirst(Visit visit) const {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) visit(it->key, it->value);
  }

 private:
  struct Node;
  using Nodes = std::list<Node>;
  struct Source {
    std::list<typename Nodes::iterator> order;  // its keys, least recently used first
  };
  using Sources = std::unordered_map<std::string, Source>;
  struct Node {
    std::string key;
    const std::string* source;  // the key of its entry in sources_
    Value value;
    typename std::list<typename Nodes::iterator>::iterator inSource;
  };

  void touch(typename Nodes::iterator node) {
    order_.splice(order_.end(), order_, node);
    auto& own = sources_.find(*node->source)->second.order;
    own.splice(own.end(), own, node->inSource);
  }

  // Forgets the least recently used key of the source that holds the most,
  // `adding` itself when it holds as many as the most.
  void forgetOne(const std::string& adding) {
    auto victim = sources_.end();
    if (!bySize_.empty()) victim = sources_.find(std::string(bySize_.rbegin()->second));
    if (auto own = sources_.find(adding); own != sources_.end() && victim != sources_.end() &&
                                          own->second.order.size() >= victim->second.order.size()) {
      victim = own;
    }
    if (victim == sources_.end()) return;
    const auto node = victim->second.order.front();
    index_.erase(node->key);
    remove(node);
  }

  void remove(typename Nodes::iterator node) {
    auto owner = sources_.find(*node->source);
    const size_t held = owner->second.order.size();
    owner->second.order.erase(node->inSource);
    order_.erase(node);
    recount(owner, held);
  }

  // Brings bySize_ in step with a source that held `held` keys before a
  // change; a source holding nothing is forgotten, so the sources kept
  // follow the keys kept.
  void recount(typename Sources::iterator owner, size_t held) {
    if (held > 0) bySize_.erase({held, owner->first});
    const size_t now = owner->second.order.size();
    if (now == 0) {
      sources_.erase(owner);
    } else {
      bySize_.insert({now, owner->first});
    }
  }

  size_t capacity_;
  Nodes order_;  // least recently used first
  std::unordered_map<std::string_view, typename Nodes::iterator> index_;
  Sources sources_;
  std::set<std::pair<size_t, std::string_view>> bySize_;  // (keys held, source)
};

}  // namespace util
