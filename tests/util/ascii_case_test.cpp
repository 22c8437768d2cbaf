#include "util/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(AsciiCase, EqualsIgnoringCaseFoldsAsciiLettersAlone) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Authorization", "aUTHORIZATION", true},
      {"Content-Length", "content-length", true},
      {"AZ", "az", true},
      {"SearchList", "SearchLis", false},  // a prefix is not the same text
      {"", "a", false},
      // The neighbours of the letters, which a fold by bit 0x20 would match.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Bytes beyond ASCII are themselves: not UTF-8's Ä and ä, nor Latin-1's.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC4", "\xE4", false},
      {"\xC3\x84x", "\xC3\x84X", true},
      // A NUL is a byte like any other, not the end of the text.
      {"a\0B"s, "A\0b"s, true},
      {"a\0b"s, "a\0c"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::equalsIgnoringCase(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
    EXPECT_EQ(util::equalsIgnoringCase(c.b, c.a), c.equal) << '"' << c.b << "\" \"" << c.a << '"';
  }
}

TEST(AsciiCase, ToLowerAsciiLowersAsciiCapitalsAlone) {
  EXPECT_EQ(util::toLowerAscii(""), "");
  EXPECT_EQ(util::toLowerAscii("HTTP://Corp.EXAMPLE"), "http://corp.example");
  EXPECT_EQ(util::toLowerAscii("@[`{Z\xC3\x84\xC4"), "@[`{z\xC3\x84\xC4");
  EXPECT_EQ(util::toLowerAscii("A\0B"s), "a\0b"s);
}

}  // namespace
