/*
 * Checks the order in which SRV records are tried: lower priority first, then a weighted draw
 * among equals. The random source is passed in, so each test scripts the draws and can predict the
 * result exactly. Results are compared by target name.
 */
#include "dnssd/srv_order.h"

#include <gtest/gtest.h>

namespace dnssd {
namespace {

// For "." the target keeps its default, a name without labels, which stands for the root.
mdns::SrvData srv(uint16_t priority, uint16_t weight, const std::string& target) {
  mdns::SrvData s{priority, weight, 9164, {}};
  if (target != ".") s.target = *mdns::DnsName::fromDotted(target);
  return s;
}

std::vector<std::string> targets(const std::vector<mdns::SrvData>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.target.text());
  return out;
}

// A random source that gives the values in turn.
RandomUpTo sequence(std::vector<uint32_t> values) {
  // The position is shared because the lambda's captures are const and copies of the function must
  // continue the same sequence.
  auto next = std::make_shared<size_t>(0);
  return [values, next](uint32_t bound) {
    const uint32_t v = values[(*next)++ % values.size()];
    // A scripted value above the bound asked for would make the case meaningless, so it fails the
    // test.
    EXPECT_LE(v, bound);
    return v;
  };
}

TEST(OrderForUse, LowestPriorityFirst) {
  const auto ordered = orderForUse(
      {srv(10, 0, "backup.example"), srv(0, 0, "main.example"), srv(5, 0, "second.example")},
      sequence({0}));
  EXPECT_EQ(targets(ordered),
            (std::vector<std::string>{"main.example.", "second.example.", "backup.example."}));
}

// Both priority 0 records fill the count of 2, so priority 1 is not reached.
TEST(OrderForUse, NoMoreThanTheCountAreChosen) {
  auto draws = std::make_shared<int>(0);
  const auto ordered = orderForUse(
      {srv(1, 5, "c.example"), srv(0, 5, "a.example"), srv(0, 5, "b.example")},
      [draws](uint32_t) {
        ++*draws;
        return 0u;
      },
      2);
  EXPECT_EQ(targets(ordered), (std::vector<std::string>{"a.example.", "b.example."}));
  EXPECT_EQ(*draws, 2);  // the third is never chosen
}

TEST(OrderForUse, RootTargetMeansNoService) {
  EXPECT_TRUE(orderForUse({srv(0, 0, ".")}, sequence({0})).empty());
  // A root target beside a real one is dropped without emptying the list.
  EXPECT_EQ(targets(orderForUse({srv(0, 0, "."), srv(1, 0, "h.example")}, sequence({0}))),
            std::vector<std::string>{"h.example."});
}

struct WeightCase {
  uint32_t pick;      // the random number drawn first, of 0..100
  std::string first;  // the record it chooses
};

TEST(OrderForUse, WithinAPriorityByRunningSumOfWeights) {
  // Running sums, in the records' order with weight 0 first: zero 0,
  // ninety 90, ten 100.
  for (const auto& c : std::vector<WeightCase>{{0, "zero.example."},
                                               {1, "ninety.example."},
                                               {90, "ninety.example."},
                                               {91, "ten.example."},
                                               {100, "ten.example."}}) {
    // The weight 0 record is given last, yet a pick of 0 must find it first. A pick of 91 passes
    // the sum 90 and stops at 100. The trailing zeros serve the later draws, being within any
    // bound.
    const auto ordered = orderForUse(
        {srv(0, 90, "ninety.example"), srv(0, 10, "ten.example"), srv(0, 0, "zero.example")},
        sequence({c.pick, 0, 0}));
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered.front().target.text(), c.first) << "pick " << c.pick;
  }
}

}  // namespace
}  // namespace dnssd
