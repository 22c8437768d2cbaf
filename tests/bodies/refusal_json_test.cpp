// The refusal decoder on its own: the message a 401/403 body carries.
#include "bodies/refusal_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace discovery {
namespace {

TEST(DecodeRefusalMessage, Table) {
  struct Case {
    std::string body;
    std::string message;
    bool fails = false;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"({"message":"Password expired","code":7})", "Password expired"},
      {R"({"MESSAGE":"Ask IT \u00fc"})", "Ask IT \xC3\xBC"},
      // The later key in the text wins, whatever its letter case; null
      // leaves the message as it was.
      {R"({"message":"a","Message":"b","message":"c"})", "c"},
      {R"({"message":"a","MESSAGE":null})", "a"},
      {R"({"x":{"message":5,"y":[[{}]]},"message":"m"})", "m"},
      {"null", ""},
      {"{}", ""},
      {R"({"message":null})", ""},
      // A bad byte or half a surrogate pair costs only itself.
      {"{\"message\":\"bad \xFF byte\"}", "bad " + fffd + " byte"},
      {R"({"message":"\ud800 half"})", fffd + " half"},
      // Failures.
      {R"({"message":5})", "", true},
      {R"({"message":"a","message":["b"]})", "", true},
      {"[]", "", true},
      {R"("text")", "", true},
      {"", "", true},
      {"<html><body>Denied</body></html>", "", true},
      {R"({"message":"a"} x)", "", true},
      {"{\"message\":\"a\"}\xFF", "", true},  // outside a string a bad byte is bad JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decodeRefusalMessage(c.body);
    if (c.fails) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.message);
  }
}

TEST(DecodeRefusalMessage, DeepNestingFailsAtTheLimit) {
  // A megabyte of brackets is refused at once, at the top (not an object) or
  // at the hundred-and-first inside an ignored member, without building
  // anything.
  const std::string brackets(1 << 20, '[');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {brackets, "the body is an array, not an object"},
      {"{\"x\":" + brackets + "}", "values nested deeper than 100 levels"},
      {"{\"x\":{\"message\":" + brackets + "}}", "values nested deeper than 100 levels"},
  };
  for (const auto& [body, error] : cases) {
    const auto got = decodeRefusalMessage(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), error);
  }
  const std::string inside =
      "{\"x\":" + std::string(99, '[') + std::string(99, ']') + ",\"message\":\"m\"}";
  const auto got = decodeRefusalMessage(inside);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "m");
}

}  // namespace
}  // namespace discovery
