#include "util/fair_lru_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

std::vector<std::string> keysRecentFirst(const FairLruMap<int>& map) {
  std::vector<std::string> keys;
  map.forEachRecentFirst([&](const std::string& key, int) { keys.push_back(key); });
  return keys;
}

TEST(FairLruMapTest, HoldsEachKeyOnceAndForgetsTheLeastRecentlyUsedWhenFull) {
  FairLruMap<int> map(3);
  EXPECT_TRUE(map.add("a", "h", 1));
  EXPECT_FALSE(map.add("a", "h", 9));  // held already: keeps its value
  EXPECT_EQ(*map.peek("a"), 1);
  EXPECT_TRUE(map.add("b", "h", 2));
  EXPECT_TRUE(map.add("c", "h", 3));
  ASSERT_NE(map.use("a"), nullptr);   // now the most recent
  EXPECT_TRUE(map.add("d", "h", 4));  // full: "b" goes
  EXPECT_EQ(keysRecentFirst(map), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_FALSE(map.contains("b"));
  EXPECT_TRUE(map.erase("c"));
  EXPECT_FALSE(map.erase("c"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.heldBy("h"), 2u);

  FairLruMap<int> none(0);
  EXPECT_FALSE(none.add("a", "h", 1));
  EXPECT_EQ(none.size(), 0u);
}

TEST(FairLruMapTest, AFloodFromOneSourcePushesOutOnlyItsOwnKeys) {
  FairLruMap<int> map(100);
  ASSERT_TRUE(map.add("good-1", "10.0.0.1", 1));
  ASSERT_TRUE(map.add("good-2", "10.0.0.1", 2));
  ASSERT_TRUE(map.add("other", "10.0.0.3", 3));
  for (int i = 0; i < 10000; ++i) map.add("flood-" + std::to_string(i), "10.0.0.2", i);
  EXPECT_EQ(map.size(), 100u);
  EXPECT_TRUE(map.contains("good-1"));
  EXPECT_TRUE(map.contains("good-2"));
  EXPECT_TRUE(map.contains("other"));
  EXPECT_EQ(map.heldBy("10.0.0.2"), 97u);
  EXPECT_TRUE(map.contains("flood-9999"));  // its newest, not its oldest
  EXPECT_FALSE(map.contains("flood-0"));

  // A new source still gets in, at the flood's cost.
  EXPECT_TRUE(map.add("late", "10.0.0.4", 4));
  EXPECT_TRUE(map.contains("late"));
  EXPECT_EQ(map.heldBy("10.0.0.2"), 96u);
}

TEST(FairLruMapTest, SourcesHoldingEquallyMakeRoomFromTheAddingOne) {
  FairLruMap<int> map(4);
  map.add("a1", "A", 0);
  map.add("a2", "A", 0);
  map.add("b1", "B", 0);
  map.add("b2", "B", 0);
  map.add("b3", "B", 0);  // B holds as many as A: its own oldest goes
  EXPECT_TRUE(map.contains("a1") && map.contains("a2"));
  EXPECT_FALSE(map.contains("b1"));
  // A source that holds fewer makes room from the one that holds most.
  map.erase("a1");
  map.erase("a2");
  EXPECT_EQ(map.heldBy("A"), 0u);
  map.add("b4", "B", 0);
  map.add("c1", "C", 0);  // B holds 3
  map.add("c2", "C", 0);
  EXPECT_EQ(map.heldBy("B"), 2u);
  EXPECT_EQ(map.heldBy("C"), 2u);
  EXPECT_FALSE(map.contains("b2"));
}

}  // namespace
}  // namespace util
