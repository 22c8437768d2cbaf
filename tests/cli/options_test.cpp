#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options the entry and the packages register, in the shapes that matter:
// texts with and without defaults and the one flag.
struct Values {
  std::string command, out, level;
  bool dev = false;
};

void registerAll(cli::Registry& r, Values& v) {
  r.addText("command", &v.command, "listPrinters", "listPrinters or getURL");
  r.addText("out", &v.out, "printers.out", "output file name");
  r.addText("zklog.level", &v.level, "", "Flag level (error, support, dev, none)");
  r.addFlag("zklog.dev", &v.dev, false, "Shortcut to enabled dev level flag");
}

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  cli::Registry::Outcome::Kind kind;
  std::string command = "listPrinters";
  std::string out = "printers.out";
  bool dev = false;
  std::string level = "";
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  cli::Registry registry;
  Values v;
  registerAll(registry, v);
  const auto outcome = registry.parse(c.args);
  EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
  if (c.kind == cli::Registry::Outcome::Failed) {
    EXPECT_FALSE(outcome.reason.empty());
    EXPECT_EQ(outcome.reason.find('\n'), std::string::npos);
    return;
  }
  if (c.kind != cli::Registry::Outcome::Parsed) return;
  EXPECT_EQ(v.command, c.command);
  EXPECT_EQ(v.out, c.out);
  EXPECT_EQ(v.dev, c.dev);
  EXPECT_EQ(v.level, c.level);
}

using K = cli::Registry::Outcome::Kind;
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTest,
    testing::Values(
        ParseCase{"NoArguments", {}, K::Parsed},
        ParseCase{"EqualsForm", {"-command=getURL"}, K::Parsed, "getURL"},
        ParseCase{"SeparateValue", {"-command", "getMultiURL"}, K::Parsed, "getMultiURL"},
        ParseCase{"TwoDashes", {"--command", "getURL", "--out=x"}, K::Parsed, "getURL", "x"},
        ParseCase{"ValueBeginsWithDash", {"-out", "-x"}, K::Parsed, "listPrinters", "-x"},
        ParseCase{"EmptyValue", {"-out="}, K::Parsed, "listPrinters", ""},
        ParseCase{"ValueHoldsEquals", {"-out=a=b"}, K::Parsed, "listPrinters", "a=b"},
        ParseCase{"FlagAloneThenOption",
                  {"-zklog.dev", "-command", "getURL"},
                  K::Parsed,
                  "getURL",
                  "printers.out",
                  true},
        ParseCase{"FlagTrue", {"-zklog.dev=true"}, K::Parsed, "listPrinters", "printers.out", true},
        ParseCase{"FlagFalseAfterTrue", {"-zklog.dev", "-zklog.dev=false"}, K::Parsed},
        ParseCase{"WrongCaseCommandIsJustAValue",
                  {"-command", "listprinters"},
                  K::Parsed,
                  "listprinters"},
        ParseCase{"LastRepeatWins", {"-out", "a", "-out", "b"}, K::Parsed, "listPrinters", "b"},
        ParseCase{"StopsAtNonOption",
                  {"-out", "a", "extra", "-command", "getURL"},
                  K::Parsed,
                  "listPrinters",
                  "a"},
        ParseCase{"StopsAtLoneDash", {"-", "-command", "getURL"}, K::Parsed},
        ParseCase{"StopsAfterDoubleDash", {"--", "-command", "getURL"}, K::Parsed},
        ParseCase{"StopsBeforeUndeclaredAfterNonOption", {"x", "-nope"}, K::Parsed},
        ParseCase{"LevelText",
                  {"-zklog.level", "Dev"},
                  K::Parsed,
                  "listPrinters",
                  "printers.out",
                  false,
                  "Dev"},
        ParseCase{"Undeclared", {"-nope"}, K::Failed},
        ParseCase{"UndeclaredAfterGood", {"-out", "a", "-nope=1"}, K::Failed},
        ParseCase{"MissingValue", {"-command"}, K::Failed},
        ParseCase{"ThreeDashes", {"---x"}, K::Failed}, ParseCase{"NoName", {"-=x"}, K::Failed},
        ParseCase{"BadFlagValue", {"-zklog.dev=yes"}, K::Failed},
        ParseCase{"WrongCaseName", {"-Command", "getURL"}, K::Failed},
        ParseCase{"HelpShort", {"-h"}, K::HelpRequested},
        ParseCase{"HelpWord", {"-help"}, K::HelpRequested},
        ParseCase{"HelpTwoDashes", {"--help"}, K::HelpRequested}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryTest, UsageListsEveryOptionWithHelpAndDefault) {
  cli::Registry registry;
  Values v;
  registerAll(registry, v);
  const std::string usage = registry.usage("printer-discovery");
  for (const char* expected :
       {"-command string", "listPrinters or getURL (default \"listPrinters\")",
        "output file name (default \"printers.out\")", "-zklog.level string",
        "Flag level (error, support, dev, none) (default \"\")",
        "Shortcut to enabled dev level flag (default false)"}) {
    EXPECT_NE(usage.find(expected), std::string::npos) << expected << "\n" << usage;
  }
}

}  // namespace
