/*
 * Logs through the logger and compares the exact bytes it hands to an output. Tests of the line
 * format install a fresh CollectingOutput with SetOutput, log, and read the collected lines; those
 * on levels set zklog::flags and then build their own Logger, because a logger settles its level
 * once. The fixture puts the flags back after each test but not the output, so a test that logs
 * sets up its own.
 */
#include "zklog/zklog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/lazy.h"
#include "util/render.h"

namespace {

// The lock covers writes only. Tests read `lines` without it, which works because they log from
// their own thread and look after the calls have returned.
class CollectingOutput : public zklog::Output {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Restores the package's option values after each test.
class ZklogTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = zklog::flags; }
  void TearDown() override { zklog::flags = saved_; }

 private:
  zklog::flagsT saved_;
};

TEST_F(ZklogTest, LevelNames) {
  EXPECT_EQ(zklog::String(zklog::Level::Unknown), "UNKNOWN");
  EXPECT_EQ(zklog::String(zklog::Level::None), "NONE");
  EXPECT_EQ(zklog::String(zklog::Level::Error), "ERROR");
  EXPECT_EQ(zklog::String(zklog::Level::Support), "SUPPORT");
  EXPECT_EQ(zklog::String(zklog::Level::Dev), "DEV");
  EXPECT_EQ(zklog::String(static_cast<zklog::Level>(9)), "UNKNOWN");
}

TEST_F(ZklogTest, ParseLevel) {
  // Case is ignored but blanks are not trimmed. Text that matches no level falls back to Support,
  // so a mistyped option still leaves error and support lines on.
  const std::vector<std::pair<std::string, zklog::Level>> cases = {
      {"Dev", zklog::Level::Dev},         {"dev", zklog::Level::Dev},
      {"DEV", zklog::Level::Dev},         {"none", zklog::Level::None},
      {"eRRor", zklog::Level::Error},     {"support", zklog::Level::Support},
      {" dev", zklog::Level::Support},    {"dev ", zklog::Level::Support},
      {"", zklog::Level::Support},        {"verbose", zklog::Level::Support},
      {"unknown", zklog::Level::Support},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(zklog::ParseLevel(text), level) << text;
}

struct LevelCase {
  std::string level;
  bool dev;
  bool error, support, devLines;
};

TEST_F(ZklogTest, EffectiveLevelDecidesWhichLinesAreWritten) {
  const std::vector<LevelCase> cases = {
      {"", false, true, true, false},        // default: ERROR and SUPPORT
      {"none", false, false, false, false},  // nothing, ERROR included
      {"error", true, true, false, false},   // the level text wins over the flag
      {"", true, true, true, true},          // the flag alone
      {"Dev", false, true, true, true},     {"support", false, true, true, false},
  };
  for (const auto& c : cases) {
    // The options must be set before the logger is built, since it takes its level from them only
    // once.
    zklog::flags.level = c.level;
    zklog::flags.dev = c.dev;
    auto out = std::make_shared<CollectingOutput>();
    zklog::Logger logger(out);
    EXPECT_EQ(logger.enabled(zklog::Level::Error), c.error) << c.level << c.dev;
    EXPECT_EQ(logger.enabled(zklog::Level::Support), c.support) << c.level << c.dev;
    EXPECT_EQ(logger.enabled(zklog::Level::Dev), c.devLines) << c.level << c.dev;
    // Decided once: later changes of the options do not count.
    zklog::flags.level = "dev";
    EXPECT_EQ(logger.enabled(zklog::Level::Dev), c.devLines);
  }
}

TEST_F(ZklogTest, LineFormatAndCallerLocation) {
  auto out = std::make_shared<CollectingOutput>();
  zklog::SetOutput(out);
  // The expected line numbers count from here: Errorf must stay on the very next line and Supportf
  // on the one after it, with nothing put in between, or both comparisons fail.
  const int line = __LINE__ + 1;
  zklog::Errorf("failed to create file {}: err {}", "a.out", 42);
  zklog::Supportf("got response {} from server {}", util::quoted("[]"), util::quoted("h:1"));
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_EQ(out->lines[0], "ERROR: failed to create file a.out: err 42 {\"src\":\"zklog_test.cpp:" +
                               std::to_string(line) + "\"}\n");
  EXPECT_EQ(out->lines[1],
            "SUPPORT: got response \"[]\" from server \"h:1\" {\"src\":\"zklog_test.cpp:" +
                std::to_string(line + 1) + "\"}\n");
}

TEST_F(ZklogTest, ArgumentsCannotEndTheLineButVerbatimOnesKeepTheirBreaks) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Control characters and the separators U+0085, U+2028 and U+2029 are escaped, while quotes,
  // backslashes and a no-break space stay as they are, unlike in util::quoted. The length 13 keeps
  // the bytes after the NUL in the string.
  const Case cases[] = {
      {"plain text, \"quoted\", back\\slash", "plain text, \"quoted\", back\\slash"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"next line \xC2\x85, separators \xE2\x80\xA8 \xE2\x80\xA9",
       "next line \\u0085, separators \\u2028 \\u2029"},
      {"B\xC3\xBCro \xE2\x80\x93 \xC2\xA0", "B\xC3\xBCro \xE2\x80\x93 \xC2\xA0"},  // printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    auto out = std::make_shared<CollectingOutput>();
    zklog::SetOutput(out);
    // The same text goes in as a plain string, inside an error and as a lazy value, since each
    // kind of argument could carry a line break into the line.
    zklog::Errorf("text {} error {} lazy {}", c.text, util::Error::New(c.text),
                  util::lazy([&] { return c.text; }));
    ASSERT_EQ(out->lines.size(), 1u);
    const std::string& line = out->lines[0];
    EXPECT_EQ(line.substr(0, line.find(" {\"src\"")),
              "ERROR: text " + c.logged + " error " + c.logged + " lazy " + c.logged);
  }
  auto out = std::make_shared<CollectingOutput>();
  zklog::SetOutput(out);
  zklog::Errorf("command output:\n{}", zklog::verbatim(std::string("eth0\nlo")));
  ASSERT_EQ(out->lines.size(), 1u);
  // rfind with position 0 tests for a prefix only, so the location that follows need not be
  // spelled out.
  EXPECT_EQ(out->lines[0].rfind("ERROR: command output:\neth0\nlo {", 0), 0u) << out->lines[0];
}

TEST_F(ZklogTest, ACharArgumentIsEscapedAsText) {
  // A char is arithmetic, yet it prints as a byte: a parser's message that
  // quotes the byte it stopped at must not break the line with it.
  const std::pair<char, std::string> cases[] = {
      {'\n', "\\n"}, {'\r', "\\r"}, {'\x1b', "\\x1b"}, {'\x7f', "\\x7f"}, {'{', "{"}};
  for (const auto& [byte, logged] : cases) {
    SCOPED_TRACE(logged);
    auto out = std::make_shared<CollectingOutput>();
    zklog::SetOutput(out);
    zklog::Errorf("unexpected {} at offset {}", byte, 7);
    ASSERT_EQ(out->lines.size(), 1u);
    const std::string& line = out->lines[0];
    EXPECT_EQ(line.substr(0, line.find(" {\"src\"")),
              "ERROR: unexpected " + logged + " at offset 7");
    // The first control byte found must be the line's own closing newline, so none came through
    // from the argument.
    EXPECT_EQ(line.find_first_of("\r\n\x1b\x7f"), line.size() - 1) << line;
  }
}

TEST_F(ZklogTest, FieldsArgumentGetsTheLocationAndNoSecondObject) {
  auto out = std::make_shared<CollectingOutput>();
  zklog::SetOutput(out);
  zklog::Fields fields{{"src", "old"}, {"b", 1}};
  // The logging call has to follow directly, as its line number is part of the expected text.
  const int line = __LINE__ + 1;
  zklog::Errorf("with fields {}", fields);
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_EQ(out->lines[0], "ERROR: with fields {\"b\":1,\"src\":\"zklog_test.cpp:" +
                               std::to_string(line) + "\"}\n");
  // The location is written into the caller's object, not into a copy, so a Fields variable comes
  // back from logging with its old `src` replaced.
  EXPECT_EQ(fields["src"], "zklog_test.cpp:" + std::to_string(line));
}

TEST_F(ZklogTest, FieldsTextForm) {
  EXPECT_EQ((zklog::Fields{{"z", "1"}, {"a", "<b>&"}}).String(),
            R"({"a":"\u003cb\u003e\u0026","z":"1"})");
  EXPECT_EQ(zklog::Fields{}.String(), "{}");
  EXPECT_EQ((zklog::Fields{{"bad", "\xff"}}).String(), "");  // not encodable
}

TEST_F(ZklogTest, LazyArgumentsRenderOnlyForLinesThatAreWritten) {
  struct Case {
    std::string level;
    int errorRenders, supportRenders, devRenders;
  };
  // Each number is how often one call at that level renders the lazy record: with "error", 1 for
  // Error and 0 for Support and Dev.
  const Case cases[] = {
      {"none", 0, 0, 0}, {"error", 1, 0, 0}, {"support", 1, 1, 0}, {"dev", 1, 1, 1}};
  const std::string body = "[{\"name\":\"B\xc3\xbcro\\\\1\"}]\n\x01";
  for (const auto& c : cases) {
    zklog::flags.level = c.level;
    auto out = std::make_shared<CollectingOutput>();
    zklog::Logger logger(out);
    int renders = 0;
    auto record = util::lazy([&] {
      ++renders;
      return util::FieldList().add("Name", "A").add("server", "").render();
    });
    auto logBoth = [&](zklog::Level level) {
      // The count starts anew for each call, so the result is 1 for a written line and 0 for a
      // dropped one.
      renders = 0;
      zklog::detail::output(logger, level, "got response {} record {}", util::lazyQuoted(body),
                            record);
      return renders;
    };
    EXPECT_EQ(logBoth(zklog::Level::Error), c.errorRenders) << c.level;
    EXPECT_EQ(logBoth(zklog::Level::Support), c.supportRenders) << c.level;
    EXPECT_EQ(logBoth(zklog::Level::Dev), c.devRenders) << c.level;
    EXPECT_EQ(out->lines.size(),
              static_cast<size_t>(c.errorRenders + c.supportRenders + c.devRenders));
    // A written line holds the same bytes as with the values rendered before the call.
    const std::string eager =
        fmt::format("got response {} record {}", util::quoted(body), "{Name:A server:}");
    // Skip the level name and its ": ", then compare as many bytes as the eager text has, which
    // leaves out the location at the end.
    for (const auto& line : out->lines)
      EXPECT_EQ(line.substr(line.find(": ") + 2, eager.size()), eager);
  }
}

TEST_F(ZklogTest, SourceTextOfUnknownLocation) {
  EXPECT_EQ(zklog::sourceText(std::source_location{}), "???:0");
}

TEST_F(ZklogTest, ConcurrentLinesStayWhole) {
  // A real file descriptor: every line must arrive whole and none may be lost.
  char path[] = "/tmp/zklog-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  zklog::SetOutput(zklog::fdOutput(fd));
  constexpr int threads = 8, perThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        // The 200 filler bytes make a torn or mixed line easy to see, and `t` and `i` make each
        // line unique.
        zklog::Supportf("task {} line {} {}", t, i, std::string(200, 'x'));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Take the descriptor out of use before it is closed below, so that no later log line goes to
  // it.
  zklog::SetOutput(std::make_shared<CollectingOutput>());
  std::string text;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  // Lines differ in task and number, so the set reaches 8 * 500 = 4000 only if each one arrived; a
  // lost line would leave it short.
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    ASSERT_EQ(line.rfind("SUPPORT: task ", 0), 0u) << line;
    ASSERT_NE(line.find(std::string(200, 'x') + " {\"src\":\"zklog_test.cpp:"), std::string::npos);
    seen.insert(line);
  }
  // `start` is now just past the last newline; a difference here means an unfinished line at the
  // end.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
