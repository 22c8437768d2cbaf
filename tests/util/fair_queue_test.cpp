// The queue that many senders share: each sender's share, what is dropped
// beyond it, and the senders' turns.
#include "util/fair_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = util::FairQueue<std::string>;

// Drains the queue without waiting and joins sender and item as "a:a1", so one comparison checks
// both the order and whose turn it was.
std::vector<std::string> takeAll(Queue& q) {
  std::vector<std::string> out;
  while (auto item = q.tryTake()) out.push_back(item->first + ":" + item->second);
  return out;
}

TEST(FairQueue, SendersTakeTurns) {
  Queue q(10, 100);
  for (const char* item : {"a1", "a2", "a3", "a4"}) q.put("a", item);
  q.put("b", "b1");
  q.put("c", "c1");
  q.put("b", "b2");
  // The first round runs a, b, c in the order they first put something. With c empty, the second
  // gives a2 and b2, and then a is alone with a3 and a4.
  EXPECT_EQ(takeAll(q),
            (std::vector<std::string>{"a:a1", "b:b1", "c:c1", "a:a2", "b:b2", "a:a3", "a:a4"}));
  EXPECT_EQ(q.size(), 0u);
}

TEST(FairQueue, BeyondItsShareASendersOldestIsDropped) {
  // Two items per sender, five in all.
  Queue q(2, 5);
  EXPECT_TRUE(q.put("a", "a1").empty());
  EXPECT_TRUE(q.put("a", "a2").empty());
  EXPECT_EQ(q.put("a", "a3"), std::vector<std::string>{"a1"});
  // A full queue drops the oldest of the sender holding most.
  EXPECT_TRUE(q.put("b", "b1").empty());
  EXPECT_TRUE(q.put("c", "c1").empty());
  EXPECT_TRUE(q.put("b", "b2").empty());
  EXPECT_EQ(q.size(), 5u);
  // Senders a and b hold two each, and the tie costs a its older item, a2.
  EXPECT_EQ(q.put("d", "d1"), std::vector<std::string>{"a2"});
  EXPECT_EQ(q.size(), 5u);
  // b2 went in before d1 but comes out after it, because b's second turn waits for everyone's
  // first.
  EXPECT_EQ(takeAll(q), (std::vector<std::string>{"a:a3", "b:b1", "c:c1", "d:d1", "b:b2"}));
}

TEST(FairQueue, TakeWaitsForAnAllowedSender) {
  Queue q(10, 100);
  q.put("blocked", "x");
  std::atomic<bool> allowBlocked{false};
  auto taken = std::async(std::launch::async, [&] {
    return q.take([&](const std::string& key) { return key != "blocked" || allowBlocked; });
  });
  // Still waiting after 100 ms shows that a queued item whose sender is refused does not end the
  // wait.
  EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
  q.put("other", "y");
  ASSERT_EQ(taken.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(taken.get().second, "y");

  // "x" was passed over above, not dropped, so it is still there for this take.
  auto later = std::async(std::launch::async, [&] {
    return q.take([&](const std::string& key) { return key != "blocked" || allowBlocked; });
  });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  allowBlocked = true;
  // The flag lives outside the queue, so after changing it the test has to ask for the waiting
  // take's condition to be tested again.
  q.recheck();
  ASSERT_EQ(later.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(later.get().second, "x");
}

}  // namespace
