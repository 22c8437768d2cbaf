#include "util/render.h"

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/queue.h"

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(QuotedTest, EscapesLikeThePrintfVerb) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x96\xa8",
       "\"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::quoted(in), want);
}

// Printable is a letter, mark, number, punctuation or symbol, or the ASCII
// space; every other valid code point is escaped by its value.
TEST(QuotedTest, EscapesExactlyTheCodePointsThatAreNotPrintable) {
  struct Case {
    char32_t cp;
    std::string want;  // between the quotes; empty: the character as it is
  };
  const std::vector<Case> cases = {
      {0x20, ""},           // the one printable separator
      {0x7E, ""},           // ~, the last printable ASCII
      {0x85, "\\u0085"},    // NEL, a C1 control
      {0xA0, "\\u00a0"},    // no-break space (Zs)
      {0xA1, ""},           // the first printable after it
      {0xAD, "\\u00ad"},    // soft hyphen (Cf)
      {0xAE, ""},           // (R), So
      {0x300, ""},          // combining grave accent (Mn)
      {0x378, "\\u0378"},   // unassigned
      {0x61C, "\\u061c"},   // Arabic letter mark (Cf)
      {0x1680, "\\u1680"},  // ogham space mark (Zs)
      {0x200B, "\\u200b"},  // zero width space (Cf)
      {0x2010, ""},         // hyphen (Pd)
      {0x2028, "\\u2028"},  // line separator (Zl)
      {0x2029, "\\u2029"},  // paragraph separator (Zp)
      {0x3000, "\\u3000"},  // ideographic space (Zs)
      {0x4E00, ""},         // first CJK ideograph, inside a First/Last block
      {0x9FFF, ""},         // its last one
      {0xE000, "\\ue000"},  // private use
      {0xFEFF, "\\ufeff"},  // byte-order mark (Cf)
      {0xFFFD, ""},         // the replacement character (So)
      {0xFFFE, "\\ufffe"},  // a noncharacter
      {0xFFFF, "\\uffff"},
      {0x1F5A8, ""},             // printer (So), four bytes
      {0xE0001, "\\U000e0001"},  // language tag (Cf)
      {0xF0000, "\\U000f0000"},  // plane 15 private use
      {0x10FFFF, "\\U0010ffff"},
  };
  for (const auto& c : cases) {
    const std::string text = utf8(c.cp);
    const std::string want = "\"" + (c.want.empty() ? text : c.want) + "\"";
    EXPECT_EQ(util::quoted(text), want) << std::hex << static_cast<uint32_t>(c.cp);
  }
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
  EXPECT_TRUE(
      signal->waitForChange(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(b.tryTake(), std::nullopt);
  EXPECT_EQ(a.tryTake(), 1);
  sender.join();
  EXPECT_FALSE(signal->waitForChange(
      signal->generation(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
}

}  // namespace
