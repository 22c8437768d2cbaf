/*
 * Turns SRV records into the sequence to try them in: root targets are dropped, the rest sorted,
 * then each priority group is emptied by weighted draws until `count` records are taken.
 */
#include "dnssd/srv_order.h"

#include <algorithm>
#include <random>

namespace dnssd {

RandomUpTo systemRandom() {
  // Copies of the returned function share this engine, so they continue one sequence instead of
  // repeating each other's numbers.
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine](uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound)(*engine);
  };
}

std::vector<mdns::SrvData> orderForUse(std::vector<mdns::SrvData> records, const RandomUpTo& random,
                                       size_t count) {
  std::erase_if(records, [](const mdns::SrvData& r) { return r.target.labels.empty(); });
  // Priorities ascending; within one, weight 0 first (RFC 2782's running
  // sum puts them there).
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight == 0 && b.weight != 0;
  });

  std::vector<mdns::SrvData> ordered;
  ordered.reserve(std::min(records.size(), count));
  auto group = records.begin();
  while (group != records.end() && ordered.size() < count) {
    auto groupEnd = std::find_if(group, records.end(), [&](const mdns::SrvData& r) {
      return r.priority != group->priority;
    });
    std::vector<mdns::SrvData> left(group, groupEnd);
    while (!left.empty() && ordered.size() < count) {
      uint32_t sum = 0;
      for (const auto& r : left) sum += r.weight;
      // Weights 0, 10 and 30 sum to 40: pick 0 takes the first, 1 to 10 the second, 11 to 40 the
      // third.
      const uint32_t pick = random(sum);
      // The first record whose running sum reaches the pick.
      uint32_t running = 0;
      auto chosen = left.begin();
      for (; chosen != left.end(); ++chosen) {
        running += chosen->weight;
        if (running >= pick) break;
      }
      if (chosen == left.end()) chosen = std::prev(left.end());  // a random source out of bounds
      ordered.push_back(std::move(*chosen));
      // Erasing keeps the others in order, so weight 0 stays in front for the next draw.
      left.erase(chosen);
    }
    group = groupEnd;
  }
  return ordered;
}

}  // namespace dnssd
