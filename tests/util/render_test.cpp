#include "util/render.h"

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/queue.h"

namespace {

TEST(QuotedTest, EscapesLikeThePrintfVerb) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x96\xa8", "\"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::quoted(in), want);
}

TEST(RenderTest, ListsAndRecords) {
  EXPECT_EQ(util::plainList({}), "[]");
  EXPECT_EQ(util::plainList({"10.1.2.4:9164", "10.1.2.5"}), "[10.1.2.4:9164 10.1.2.5]");
  EXPECT_EQ(util::sourceList({}), "[]string{}");
  EXPECT_EQ(util::sourceList({"corp.example", ""}), R"([]string{"corp.example", ""})");
  EXPECT_EQ(util::FieldList().add("Name", "A").add("server", "").render(), "{Name:A server:}");
}

TEST(ErrorTest, WrapsAndComparesByIdentity) {
  const util::Error sentinel = util::Error::New("server not found");
  const util::Error copy = sentinel;
  EXPECT_TRUE(copy.is(sentinel));
  EXPECT_FALSE(util::Error::New("server not found").is(sentinel));
  const util::Error wrapped = util::Error::Wrap("outer", sentinel);
  EXPECT_FALSE(wrapped.is(sentinel));
  EXPECT_EQ(wrapped.text(), "outer: server not found");
  EXPECT_EQ(util::Error::Wrap("a", util::Error::Wrap("b", util::Error::New("c"))).text(),
            "a: b: c");
}

TEST(QueueTest, UnbufferedPutWaitsForTheReceiver) {
  auto q = std::make_shared<util::Queue<int>>(0);
  std::atomic<bool> delivered = false;
  std::thread sender([&] {
    q->put(7);
    delivered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(delivered);
  EXPECT_EQ(q->take(), 7);
  sender.join();
  EXPECT_TRUE(delivered);
}

TEST(QueueTest, CapacityBoundsWaitingSenders) {
  util::Queue<int> q(2);
  q.put(1);
  q.put(2);
  std::atomic<bool> third = false;
  std::thread sender([&] {
    q.put(3);
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third);
  EXPECT_EQ(q.take(), 1);
  sender.join();
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.tryTake(), 3);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(QueueTest, SignalWakesAReceiverOfSeveralQueues) {
  auto signal = std::make_shared<util::Signal>();
  util::Queue<int> a(0), b(5);
  a.notifyOnPut(signal);
  b.notifyOnPut(signal);
  const uint64_t seen = signal->generation();
  std::thread sender([&] { a.put(1); });
  EXPECT_TRUE(signal->waitForChange(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(b.tryTake(), std::nullopt);
  EXPECT_EQ(a.tryTake(), 1);
  sender.join();
  EXPECT_FALSE(signal->waitForChange(signal->generation(),
                                     std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
}

}  // namespace
