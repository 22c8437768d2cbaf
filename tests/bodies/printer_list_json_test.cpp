// The printer-list decoder on its own: what a server's body turns into.
#include "bodies/printer_list_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bodies/json_reading.h"

namespace discovery {
namespace {

struct DecodeCase {
  std::string body;
  // Name and Description of each printer; ignored when `fails`.
  std::vector<std::pair<std::string, std::string>> printers;
  bool fails = false;
  std::string errorPart = "";  // a part of the failure's text
};

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(DecodePrinterList, Table) {
  const std::vector<DecodeCase> cases = {
      {R"([{"name":"A","description":"d","extra":1}])", {{"A", "d"}}},
      {R"( [ {"name":"B"} , {"description":"only"} ] )", {{"B", ""}, {"", "only"}}},
      // Order of the array is kept.
      {R"([{"name":"z"},{"name":"a"},{"name":"m"}])", {{"z", ""}, {"a", ""}, {"m", ""}}},
      // Keys in any letter case; the last spelling in the text wins; a null
      // value leaves the field as it was.
      {R"([{"NAME":"N","DeScRiPtIoN":"D"}])", {{"N", "D"}}},
      {R"([{"name":"first","Name":"second"}])", {{"second", ""}}},
      {R"([{"Name":"first","name":"second","NAME":null}])", {{"second", ""}}},
      {R"([{"name":null,"description":null}])", {{"", ""}}},
      // Ignored members may hold anything, nested.
      {R"([{"name":"A","x":{"name":5,"y":[1,{"z":null}]},"names":7}])", {{"A", ""}}},
      // Escapes and non-ASCII text come through decoded.
      {R"([{"name":"Caf\u00e9 \"2\"","description":"a\\b, c"}])", {{"Café \"2\"", "a\\b, c"}}},
      // Null elements carry no printer and are skipped.
      {R"([null,{"name":"A"},null])", {{"A", ""}}},
      // No printers at all: the caller's "empty list" case.
      {"[]", {}},
      {"null", {}},
      {" null\n", {}},
      {"[null]", {}},
      // Failures.
      {R"([{"name":1}])", {}, true, "element 0: \"name\" is a number, not text"},
      {R"([{"name":"A"},{"description":true}])",
       {},
       true,
       "element 1: \"description\" is a boolean"},
      {R"([{"name":["A"]}])", {}, true, "\"name\" is an array"},
      {R"([{"name":{"a":1}}])", {}, true, "\"name\" is an object"},
      {R"([{"name":"A"},"B"])", {}, true, "element 1 is a string, not a printer object"},
      {R"([[{"name":"A"}]])", {}, true, "element 0 is an array"},
      {R"({"name":"A"})", {}, true, "the body is an object"},
      {R"("text")", {}, true, "the body is a string"},
      {"17", {}, true, "the body is a number"},
      {R"([{"name":"A"}] trailing)",
       {},
       true,
       "syntax error at byte 15: expected the end of the body, found 't'"},
      {R"([{"name":"A"}][])", {}, true, "syntax error at byte 14: expected the end"},
      {R"([{"name":"A"},)",
       {},
       true,
       "syntax error at byte 14: expected a value, found the end of the body"},
      {R"([{"name":"A)", {}, true, "syntax error at byte 11: the body ends inside a string"},
      {"", {}, true, "syntax error at byte 0: expected a value, found the end of the body"},
      {"<html>oops</html>", {}, true, "syntax error at byte 0: expected a value, found '<'"},
      // A bad byte or half a surrogate pair in a string costs only itself:
      // one U+FFFD for each maximal invalid sequence.
      {"[{\"name\":\"A\xff\",\"description\":\"\xe2\x82|\xed\xa0\x80\"}]",
       {{"A" + kFFFD, kFFFD + "|" + kFFFD + kFFFD + kFFFD}}},
      {R"([{"name":"\ud800","description":"\udc00\ud83d\ude00"}])",
       {{kFFFD, kFFFD + "\xF0\x9F\x98\x80"}}},
      {"[{\"n\xffme\":1,\"name\":\"B\"}]", {{"B", ""}}},
      // A key too long to keep matches nothing, and ends the member before it.
      {R"([{"name":"A",")" + std::string(kMaxJsonKeyLength + 1, 'n') + R"(":"B"}])", {{"A", ""}}},
      // Outside strings a bad byte is still bad JSON.
      {"[{\"name\":\"A\"}\xff]",
       {},
       true,
       "syntax error at byte 13: expected ',' or ']', found byte 0xFF"},
      {R"([{"name":"A",}])",
       {},
       true,
       "syntax error at byte 13: expected a key in quotes, found '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodePrinterList(c.body);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find(c.errorPart), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), c.printers.size());
    for (size_t i = 0; i < c.printers.size(); ++i) {
      EXPECT_EQ((*got)[i]->Name, c.printers[i].first);
      EXPECT_EQ((*got)[i]->Description, c.printers[i].second);
      EXPECT_EQ((*got)[i]->server, "");
    }
  }
}

TEST(DecodePrinterList, HostileShapesFailWithoutCrashing) {
  // Nesting far beyond any stack a recursive walk could take.
  const std::string deep =
      "[{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}]";
  auto nested = decodePrinterList(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().text().find("nested deeper than"), std::string::npos);

  // Nesting just inside the limit is fine in an ignored member.
  const size_t inside = kMaxJsonNesting - 3;
  const std::string ok = "[{\"x\":" + std::string(inside, '[') + std::string(inside, ']') + "}]";
  EXPECT_TRUE(decodePrinterList(ok).has_value());

  // A list one printer over the limit is refused; one at the limit is not.
  std::string atLimit = "[";
  for (size_t i = 0; i < kMaxPrintersPerList; ++i) atLimit += i ? ",{}" : "{}";
  auto full = decodePrinterList(atLimit + "]");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kMaxPrintersPerList);
  auto over = decodePrinterList(atLimit + ",{}]");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().text().find("more than 100000 printers"), std::string::npos);

  // Null elements cost nothing and do not count.
  std::string nulls = "[";
  for (size_t i = 0; i < 2 * kMaxPrintersPerList; ++i) nulls += "null,";
  EXPECT_TRUE(decodePrinterList(nulls + "{}]").has_value());
}

}  // namespace
}  // namespace discovery
