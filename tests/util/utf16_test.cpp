/*
 * Checks the conversions between UTF-16 and UTF-8 in both directions with small tables and round
 * trips: unpaired surrogates and invalid bytes turn into U+FFFD, while text holding a NUL is
 * refused with an error.
 */
#include "util/utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16Test, ConvertsToUtf8) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"proxy:8080", "proxy:8080"},
      {u"gr\u00fc\u00df \u20ac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {u"\U0001F5A8", "\xf0\x9f\x96\xa8"},  // a surrogate pair
      // Unpaired surrogates, alone, at the end and reversed, become U+FFFD.
      {std::u16string{u'a', char16_t(0xD800), u'b'},
       "a\xef\xbf\xbd"
       "b"},
      {std::u16string{u'a', char16_t(0xD83D)}, "a\xef\xbf\xbd"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::utf16ToUtf8(c.units), c.utf8);
}

TEST(Utf16Test, ConvertsFromUtf8AndBack) {
  for (const std::string text :
       {"", "https://www.example.com/", "gr\xc3\xbc\xc3\x9f", "\xf0\x9f\x96\xa8 printer"}) {
    // The way back must give the very bytes it began with; the last text needs a surrogate pair in
    // between.
    auto units = util::utf8ToUtf16(text);
    ASSERT_TRUE(units) << text;
    EXPECT_EQ(util::utf16ToUtf8(*units), text);
  }
  EXPECT_EQ(*util::utf8ToUtf16("\xf0\x9f\x96\xa8"), u"\U0001F5A8");
  // Invalid bytes are replaced rather than dropped.
  EXPECT_EQ(*util::utf8ToUtf16("a\xff"), std::u16string(u"a\uFFFD"));
}

TEST(Utf16Test, RefusesTextWithNul) {
  // The length is given because a string built from the bare literal would end at the NUL, after
  // 10 characters.
  auto units = util::utf8ToUtf16(std::string("http://pac\0.example/", 20));
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().text(), "invalid argument");
}

}  // namespace
