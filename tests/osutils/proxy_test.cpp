/*
 * Checks how one HTTP proxy is chosen from a static list, an auto-config script or the
 * environment. A source is a pair of callables, one giving the settings and one evaluating the
 * script, so most tests pass canned ones to GetHTTPProxy and look at the answer and at how often
 * the script was asked. The environment mapping is tested from a table, and its result is then fed
 * through GetHTTPProxy. The last test alone uses the real process environment, which it must put
 * back before it asserts anything.
 */
#include "osutils/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "osutils/proxy_env.h"

namespace {

using Strings = std::vector<std::string>;

// Stand-ins for the platform: fixed settings, and a script evaluation that
// records whether it was asked.
struct FakeSettings {
  std::string proxy;
  std::string autoConfigUrl;
  std::optional<util::Error> settingsError;
  // A successful empty answer by default; a test assigns util::fail(...) to make the evaluation
  // fail.
  util::Expected<std::string> script = std::string();
  int scriptCalls = 0;
  std::string askedScript, askedFor;

  // Both callables capture this, so the fake must outlive the source, and a field changed later is
  // seen at the next call.
  osutils::proxySource source() {
    return {[this]() -> util::Expected<osutils::proxyConfig> {
              if (settingsError) return util::fail(*settingsError);
              return osutils::proxyConfig{autoConfigUrl, proxy, "bypass.lan"};
            },
            [this](const std::string& url, const std::string& check) {
              // Counted before the answer is returned, so a failing evaluation counts as a call
              // too.
              ++scriptCalls;
              askedScript = url;
              askedFor = check;
              return script;
            }};
  }
};

TEST(GetHTTPProxy, StaticListTable) {
  struct Case {
    const char* proxy;
    const char* autoConfigUrl;
    const char* answer;
  };
  const Case cases[] = {
      {"", "", ""},
      {"http=a:80;https=b:443", "", "a:80"},
      {"socks=s:1080;http=a:80", "", "s:1080"},  // the first entry, whatever its scheme
      {"a:80 b:80", "", "a:80 b:80"},            // only ";" separates
      {";a:80", "", ""},
      {"   ", "http://wpad.lan/proxy.pac", ""},  // spaces still count as a static setting
      {"HTTP=a:80", "", "HTTP=a:80"},            // prefixes are case-sensitive
      {"http= a:80", "", " a:80"},               // no second trim
      {"p:3128", "http://wpad.lan/proxy.pac", "p:3128"},
      {"https://h:443", "", "https://h:443"},              // a URL scheme stays
      {"\xC2\xA0\tq:8080\xE3\x80\x80\r\n", "", "q:8080"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    FakeSettings settings;
    settings.proxy = c.proxy;
    settings.autoConfigUrl = c.autoConfigUrl;
    // A recognisable wrong answer: if the script were consulted by mistake, this text would show
    // up in the result.
    settings.script = std::string("must-not-be-used:1");
    const auto answer = osutils::GetHTTPProxy(settings.source());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(settings.scriptCalls, 0);
  }
}

TEST(GetHTTPProxy, ScriptWhenNoStaticList) {
  FakeSettings settings;
  settings.autoConfigUrl = "http://wpad.lan/proxy.pac";
  settings.script = std::string("http=p:8080;q:8080");
  const auto answer = osutils::GetHTTPProxy(settings.source());
  ASSERT_TRUE(answer) << answer.error().text();
  // The script's answer is read like a static list: "http=p:8080;q:8080" gives its first entry
  // without the prefix.
  EXPECT_EQ(*answer, "p:8080");
  EXPECT_EQ(settings.scriptCalls, 1);
  EXPECT_EQ(settings.askedScript, "http://wpad.lan/proxy.pac");
  EXPECT_EQ(settings.askedFor, osutils::checkURL);
}

TEST(GetHTTPProxy, ScriptAnsweringDirectGivesNoProxy) {
  FakeSettings settings;
  settings.autoConfigUrl = "http://wpad.lan/proxy.pac";
  // An empty string here is a success value, so the result must be an empty proxy and not an
  // error.
  settings.script = std::string();
  const auto answer = osutils::GetHTTPProxy(settings.source());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
}

TEST(GetHTTPProxy, ErrorsComeBackUnchanged) {
  const util::Error scriptError = util::Error::New("The script could not be downloaded");
  FakeSettings failingScript;
  failingScript.autoConfigUrl = "http://wpad.lan/proxy.pac";
  failingScript.script = util::fail(scriptError);
  const auto fromScript = osutils::GetHTTPProxy(failingScript.source());
  ASSERT_FALSE(fromScript);
  EXPECT_TRUE(fromScript.error().is(scriptError));

  const util::Error settingsError = util::Error::New("winapi error #5");
  FakeSettings unreadable;
  unreadable.settingsError = settingsError;
  const auto fromSettings = osutils::GetHTTPProxy(unreadable.source());
  ASSERT_FALSE(fromSettings);
  EXPECT_TRUE(fromSettings.error().is(settingsError));
  // Unreadable settings end the lookup before the script is reached.
  EXPECT_EQ(unreadable.scriptCalls, 0);
}

TEST(ParseProxyList, KeepsEveryEntry) {
  // There is one more entry than there are separators, so even an empty list yields one empty
  // entry.
  EXPECT_EQ(osutils::parseProxyList(""), Strings{""});
  EXPECT_EQ(osutils::parseProxyList("a;b"), (Strings{"a", "b"}));
  EXPECT_EQ(osutils::parseProxyList("a;"), (Strings{"a", ""}));
  EXPECT_EQ(osutils::parseProxyList(";;"), (Strings{"", "", ""}));
  // Each entry is trimmed before its prefix is looked for, otherwise " http=a:1 " would keep its
  // prefix.
  EXPECT_EQ(osutils::parseProxyList(" http=a:1 ; https=b:2 ;ftp=c:3;socks=d:4"),
            (Strings{"a:1", "b:2", "c:3", "d:4"}));
  EXPECT_EQ(osutils::parseProxyList("http=https=a:1"), Strings{"https=a:1"});  // one prefix only
}

// The environment as a table, so the mapping is tested without touching the
// process environment.
osutils::proxyConfig fromEnvironment(const std::map<std::string, std::string>& env) {
  return osutils::proxyConfigFromEnvironment([&](const char* name) {
    const auto it = env.find(name);
    // An unset variable reads as an empty string, the same as one set to nothing.
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ProxyConfigFromEnvironment, MapsVariablesToListEntries) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* list;
    const char* answer;  // what GetHTTPProxy makes of it
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"https_proxy", "h:1"}}, "https=h:1", "h:1"},
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"}}, "https=lower:1", "lower:1"},
      {{{"HTTPS_PROXY", "upper:1"}}, "https=upper:1", "upper:1"},
      {{{"http_proxy", "http://p:3128/"}}, "http=p:3128", "p:3128"},
      {{{"HTTP_PROXY", "HTTP://p:3128"}}, "http=p:3128", "p:3128"},
      {{{"all_proxy", "http://a:1"}}, "a:1", "a:1"},
      {{{"all_proxy", "socks5://s:1080"}}, "socks=s:1080", "s:1080"},
      {{{"ALL_PROXY", "socks5h://s:1080"}}, "socks=s:1080", "s:1080"},
      {{{"https_proxy", "https://sec:443"}}, "https=sec:443", "sec:443"},
      {{{"http_proxy", "http://u:pw@p:3128"}}, "http=u:pw@p:3128", "u:pw@p:3128"},
      {{{"all_proxy", "c:3"}, {"http_proxy", "b:2"}, {"https_proxy", "a:1"}},
       "https=a:1;http=b:2;c:3",
       "a:1"},
      {{{"all_proxy", "c:3"}, {"http_proxy", "b:2"}}, "http=b:2;c:3", "b:2"},
  };
  for (const auto& c : cases) {
    const osutils::proxyConfig config = fromEnvironment(c.env);
    SCOPED_TRACE(c.list);
    EXPECT_EQ(config.proxy, c.list);
    EXPECT_EQ(config.autoConfigUrl, "");
    // No script callable is needed, because the mapping leaves autoConfigUrl empty even when the
    // list is empty too.
    const auto answer = osutils::GetHTTPProxy(
        {[&]() -> util::Expected<osutils::proxyConfig> { return config; }, nullptr});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST(ProxyConfigFromEnvironment, NoProxyBecomesTheBypassList) {
  // The value is passed on as written, commas included; it is not turned into a ";" list.
  EXPECT_EQ(fromEnvironment({{"no_proxy", "localhost,.lan"}, {"NO_PROXY", "x"}}).proxyBypass,
            "localhost,.lan");
  EXPECT_EQ(fromEnvironment({{"NO_PROXY", "x"}}).proxyBypass, "x");
}

TEST(GetHTTPProxy, ReadsTheProcessEnvironmentEachTime) {
  // No desktop session either: its settings would count next.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",         "HTTP_PROXY",
                         "all_proxy",   "ALL_PROXY",   "XDG_CURRENT_DESKTOP"};
  // Copies, because the text getenv points to may not survive the changes below. Variables that
  // were not set get no entry and so stay unset afterwards.
  std::map<std::string, std::string> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved[n] = v;
    ::unsetenv(n);
  }
  const auto none = osutils::GetHTTPProxy();
  ::setenv("https_proxy", "http://10.0.0.9:8080", 1);
  // The variable changed between the two calls, so an answer cached by the first one would fail
  // here.
  const auto some = osutils::GetHTTPProxy();
  ::unsetenv("https_proxy");
  // Restored before the first ASSERT, since a failing ASSERT returns at once and would leave later
  // tests with a changed environment.
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);

  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "10.0.0.9:8080");
}

}  // namespace
