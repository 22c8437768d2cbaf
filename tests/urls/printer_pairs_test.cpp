/*
 * Checks how one option string is cut into printer and server pairs, what error text an unusable
 * item gives, and how pairs are rendered. Tables of values go through parsePrinterServerPair, and
 * asPairs turns each result into plain string pairs, so that a whole list is compared in one step,
 * order included.
 */
#include "urls/printer_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace discovery {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs asPairs(const std::vector<printerServerPairingSet>& sets) {
  Pairs out;
  for (const auto& s : sets) out.emplace_back(s.printer, s.server);
  return out;
}

TEST(ParsePrinterServerPairTest, SplitsItemsAndStripsTheOptionalDecoration) {
  // The name ends at the first ",Server:" in exactly this spelling. In the last row ",server:x" is
  // therefore no cut, and "A,server:x" stays whole as the printer name.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"{Printer:Floor 2 Colour,Server:srv1:9164},{Printer:Lab,Server:10.0.0.5:9164}",
       {{"Floor 2 Colour", "srv1:9164"}, {"Lab", "10.0.0.5:9164"}}},
      {"Floor 2 Colour,Server:srv1:9164", {{"Floor 2 Colour", "srv1:9164"}}},
      // Nothing is trimmed: the blank after "}," belongs to the next item,
      // which then keeps its "{Printer:" as part of the name.
      {"{Printer:A,Server:s1}, {Printer:B,Server:s2}", {{"A", "s1"}, {" {Printer:B", "s2"}}},
      // A second ",Server:" and what follows it are dropped.
      {"{Printer:A,Server:s1,Server:s2}", {{"A", "s1"}}},
      {"{Printer:,Server:}", {{"", ""}}},
      {",Server:", {{"", ""}}},
      // Only one trailing brace goes, and the prefix is matched in its case.
      {"{Printer:A,Server:s1}}", {{"A", "s1}"}}},
      {"{printer:A,Server:s1}", {{"{printer:A", "s1"}}},
      {"{Printer:A,server:x,Server:s1}", {{"A,server:x", "s1"}}},
  };
  for (const auto& [value, want] : cases) {
    const auto got = parsePrinterServerPair(value);
    // Has to stop the test on failure, because *got is read on the next line.
    ASSERT_TRUE(got) << value << ": " << got.error().text();
    EXPECT_EQ(asPairs(*got), want) << value;
  }
}

TEST(ParsePrinterServerPairTest, ItemWithoutServerIsAnErrorNamingIt) {
  // Items count from 1. An empty value is still one item, and the "}," at the end of the third
  // value starts an empty second item, so both are errors and not shorter lists.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(printerServerPair item 1 "" is malformed: it has no ",Server:")"},
      {"{Printer:A}",
       R"(printerServerPair item 1 "{Printer:A}" is malformed: it has no ",Server:")"},
      {"{Printer:A,Server:s1},",
       R"(printerServerPair item 2 "" is malformed: it has no ",Server:")"},
      {"{Printer:A,Server:s1},{Printer:B,server:s2}",
       R"(printerServerPair item 2 "{Printer:B,server:s2}" is malformed: it has no ",Server:")"},
  };
  for (const auto& [value, message] : cases) {
    const auto got = parsePrinterServerPair(value);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(ParsePrinterServerPairTest, RendersPairsWithFieldNames) {
  EXPECT_EQ(renderPairs({{"Floor 2 Colour", "srv1:9164"}, {"Lab", "10.0.0.5:9164"}}),
            "[{printer:Floor 2 Colour server:srv1:9164} {printer:Lab server:10.0.0.5:9164}]");
  EXPECT_EQ(renderPairs({}), "[]");
}

}  // namespace
}  // namespace discovery
