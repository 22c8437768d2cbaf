// Repairing the strings of a JSON text before it is decoded.
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string repaired(std::string_view json) {
  util::RepairedJsonText text(json);
  return std::string(text.begin(), text.end());
}

TEST(RepairedJsonTextTest, ReplacesBadSequencesInsideStringsOnly) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {R"([{"name":"Caf\u00e9 \"2\"","x":[1,2,null]}])",
       R"([{"name":"Caf\u00e9 \"2\"","x":[1,2,null]}])"},
      {"\"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8\"",
       "\"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8\""},
      // Outside strings nothing changes: the decoder still rejects it.
      {"[\xFF]", "[\xFF]"},
      {"\"a\"\xFF", "\"a\"\xFF"},
      // One replacement per maximal subpart.
      {"\"\xFF\"", "\"" + fffd + "\""},
      {"\"a\xC3\"", "\"a" + fffd + "\""},                            // cut short by the quote
      {"\"\xE2\x82\xE2\x82\xAC\"", "\"" + fffd + "\xE2\x82\xAC\""},  // cut short by a lead
      {"\"\xF0\x9F\x96\"", "\"" + fffd + "\""},
      {"\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},                        // C0 never leads
      {"\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},             // an encoded surrogate
      {"\"\xF0\x80\x80\"", "\"" + fffd + fffd + fffd + "\""},             // overlong
      {"\"\xF4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\""},  // past U+10FFFF
      {"\"\x80\x80x\"", "\"" + fffd + fffd + "x\""},
      {"\"\xE2\x82", "\"" + fffd},  // the text ends inside the sequence
      // Keys are strings too, and an escaped quote does not end one.
      {"{\"\xFF\":\"a\\\"\xFF\"}", "{\"" + fffd + "\":\"a\\\"" + fffd + "\"}"},
      // Escapes of surrogates that are not half of a pair.
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uDC00x")", R"("\ufffdx")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\ud83d\ude00\udE00")", R"("\ud83d\ude00\ufffd")"},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then text
      // Bad escapes are left for the decoder.
      {R"("\ud80")", R"("\ud80")"},
      {R"("\x")", R"("\x")"},
      {"\"\\", "\"\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(repaired(c.in), c.want) << c.in;
}

}  // namespace
