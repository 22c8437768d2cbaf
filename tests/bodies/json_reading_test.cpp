// The event reader under the decoders: its grammar, its failure texts, the
// lenient reading of strings and the bounds on keys and nesting.
#include "bodies/json_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace discovery {
namespace {

// Writes every event as a short token: "[", "]", "{", "}", "k=key",
// "s=text" (or "s" for a string not asked for), "#" a number, "b" a
// boolean, "0" null; or "error: ..." when the walk fails.
class traceReader : public jsonEventReader {
 public:
  explicit traceReader(bool keepText) : keepText_(keepText) {}

  static std::string of(std::string_view body, bool keepText = true) {
    traceReader reader(keepText);
    if (auto read = readJson(body, reader); !read) return "error: " + read.error().text();
    return reader.trace_;
  }

 private:
  bool wantsText() override { return keepText_; }
  bool onValue(Kind kind, std::string* text) override {
    if (kind == Kind::String && (text != nullptr) != keepText_) return fail("text mismatch");
    switch (kind) {
      case Kind::Null:
        return add("0");
      case Kind::Boolean:
        return add("b");
      case Kind::Number:
        return add("#");
      case Kind::String:
        return add(text ? "s=" + *text : "s");
      case Kind::Object:
        return add("{");
      case Kind::Array:
        return add("[");
    }
    return false;
  }
  bool onKey(std::string_view name) override { return add("k=" + std::string(name)); }
  void onClose() override { add("/"); }

  bool add(const std::string& token) {
    trace_ += trace_.empty() ? token : " " + token;
    return true;
  }

  bool keepText_;
  std::string trace_;
};

TEST(ReadJson, Grammar) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Every kind of value, at the top and inside containers.
      {"null", "0"},
      {" \t\r\ntrue \n", "b"},
      {"false", "b"},
      {"\"x\"", "s=x"},
      {"[]", "[ /"},
      {"{}", "{ /"},
      {R"({"a":[1,{"b":null}],"c":"d"})", "{ k=a [ # { k=b 0 / / k=c s=d /"},
      {"[ 1 , [ ] , { } ]", "[ # [ / { / /"},
      // Numbers are checked by the grammar, never converted.
      {"[0,-0,12,-3.25,1e5,1E+2,2.5e-3,1e999999]", "[ # # # # # # # # /"},
      {"-", "error: syntax error at byte 1: expected a digit, found the end of the body"},
      {"[01]", "error: syntax error at byte 2: expected ',' or ']', found '1'"},
      {"[1.]", "error: syntax error at byte 3: expected a digit, found ']'"},
      {"[.5]", "error: syntax error at byte 1: expected a value, found '.'"},
      {"[1e]", "error: syntax error at byte 3: expected a digit, found ']'"},
      {"[+1]", "error: syntax error at byte 1: expected a value, found '+'"},
      {"[-x]", "error: syntax error at byte 2: expected a digit, found 'x'"},
      {"[NaN]", "error: syntax error at byte 1: expected a value, found 'N'"},
      // Literals are spelled out whole.
      {"[tru]", "error: syntax error at byte 4: expected \"true\", found ']'"},
      {"nul", "error: syntax error at byte 3: expected \"null\", found the end of the body"},
      {"[True]", "error: syntax error at byte 1: expected a value, found 'T'"},
      // Only the four white space bytes of JSON; a leading byte-order mark
      // is skipped, and nothing else may follow the value.
      {"\xEF\xBB\xBF[]", "[ /"},
      {"\xEF\xBB[]", "error: syntax error at byte 0: expected a value, found byte 0xEF"},
      {"[]\f", "error: syntax error at byte 2: expected the end of the body, found byte 0x0C"},
      {"[]\xC2\xA0",
       "error: syntax error at byte 2: expected the end of the body, found byte 0xC2"},
      {"1 2", "error: syntax error at byte 2: expected the end of the body, found '2'"},
      {std::string("[]\0", 3),
       "error: syntax error at byte 2: expected the end of the body, found byte 0x00"},
      // Separators.
      {"[1,]", "error: syntax error at byte 3: expected a value, found ']'"},
      {"[,1]", "error: syntax error at byte 1: expected a value, found ','"},
      {"[1 2]", "error: syntax error at byte 3: expected ',' or ']', found '2'"},
      {R"({"a":1,})", "error: syntax error at byte 7: expected a key in quotes, found '}'"},
      {R"({"a" 1})", "error: syntax error at byte 5: expected ':' after a key, found '1'"},
      {R"({a:1})", "error: syntax error at byte 1: expected a key in quotes, found 'a'"},
      {R"({"a":1])", "error: syntax error at byte 6: expected ',' or '}', found ']'"},
      {"[1}", "error: syntax error at byte 2: expected ',' or ']', found '}'"},
      {"[", "error: syntax error at byte 1: expected a value, found the end of the body"},
      {"", "error: syntax error at byte 0: expected a value, found the end of the body"},
      {"   ", "error: syntax error at byte 3: expected a value, found the end of the body"},
      // Events already delivered stay delivered; the walk stops at the fault.
      {"[1,\"a\",x", "error: syntax error at byte 7: expected a value, found 'x'"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(traceReader::of(body), want) << body;
  }
}

TEST(ReadJson, StringsAreDecodedLeniently) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Caf\u00e9 \"2\" \\ \/ \b\f\n\r\t")", "Café \"2\" \\ / \b\f\n\r\t"},
      {R"("\u0041\u00DF\u20ac\ud83d\ude00")", "A\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8\"",
       "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8"},
      {R"("\u0000")", std::string(1, '\0')},
      // One U+FFFD per maximal invalid subpart.
      {"\"\xFF\"", fffd},
      {"\"a\xC3\"", "a" + fffd},                            // cut short by the quote
      {"\"\xE2\x82\xE2\x82\xAC\"", fffd + "\xE2\x82\xAC"},  // cut short by a lead byte
      {"\"\xF0\x9F\x96\\n\"", fffd + "\n"},                 // cut short by an escape
      {"\"\xC0\xAF\"", fffd + fffd},                        // C0 never leads
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xF0\x80\x80\"", fffd + fffd + fffd},             // overlong
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\"\x80\x80x\"", fffd + fffd + "x"},
      // Escapes of surrogates that are not half of a pair.
      {R"("\ud800")", fffd},
      {R"("\uDC00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00\udE00")", "\xF0\x9F\x98\x80" + fffd},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
      // Still syntax errors.
      {R"("\ud80")",
       "error: syntax error at byte 1: \\u is not followed by four hexadecimal digits"},
      {R"("\ud800\uZZZZ")",
       "error: syntax error at byte 7: \\u is not followed by four hexadecimal digits"},
      {R"("\x")", "error: syntax error at byte 1: invalid escape, found 'x' after '\\'"},
      {"\"\\",
       "error: syntax error at byte 1: invalid escape, found the end of the body after '\\'"},
      {"\"a\nb\"", "error: syntax error at byte 2: control byte 0x0A in a string"},
      {"\"a\tb\"", "error: syntax error at byte 2: control byte 0x09 in a string"},
      {std::string("\"\0\"", 3), "error: syntax error at byte 1: control byte 0x00 in a string"},
      {"\"abc", "error: syntax error at byte 4: the body ends inside a string"},
      {"\"\xE2\x82", "error: syntax error at byte 3: the body ends inside a string"},
      // Outside strings a bad byte is bad JSON.
      {"[\xFF]", "error: syntax error at byte 1: expected a value, found byte 0xFF"},
  };
  for (const auto& [body, want] : cases) {
    const std::string kept = traceReader::of(body, true);
    const std::string checked = traceReader::of(body, false);
    if (want.starts_with("error: ")) {
      EXPECT_EQ(kept, want) << body;
      EXPECT_EQ(checked, want) << body;  // an ignored string is checked alike
    } else {
      EXPECT_EQ(kept, "s=" + want) << body;
      EXPECT_EQ(checked, "s") << body;
    }
    // The same text as a key.
    const std::string asKey = traceReader::of("{" + body + ":1}");
    if (!want.starts_with("error: ")) {
      EXPECT_EQ(asKey, "{ k=" + want + " # /") << body;
    }
  }
}

TEST(ReadJson, LongKeysAreNotKept) {
  const std::string atLimit(kMaxJsonKeyLength, 'k');
  EXPECT_EQ(traceReader::of("{\"" + atLimit + "\":1}"), "{ k=" + atLimit + " # /");
  // One byte more, or escapes that decode past the limit: an empty name.
  EXPECT_EQ(traceReader::of("{\"" + atLimit + "x\":1}"), "{ k= # /");
  std::string escaped;
  for (size_t i = 0; i < kMaxJsonKeyLength / 3 + 1; ++i) escaped += "\\u20ac";
  EXPECT_EQ(traceReader::of("{\"" + escaped + "\":1,\"b\":2}"), "{ k= # k=b # /");
  // A long key is still checked.
  EXPECT_EQ(traceReader::of("{\"" + atLimit + "\x01\":1}"),
            "error: syntax error at byte 65538: control byte 0x01 in a string");
}

TEST(ReadJson, NestingIsBoundedAsContainersOpen) {
  const std::string inside = std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
  EXPECT_FALSE(traceReader::of(inside).starts_with("error"));
  // Refused at the hundred-and-first, before the rest of the body is read.
  EXPECT_EQ(traceReader::of(std::string(kMaxJsonNesting, '[') + "{" + std::string(1 << 20, 'x')),
            "error: values nested deeper than 100 levels");
}

}  // namespace
}  // namespace discovery
