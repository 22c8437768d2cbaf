// Proxy auto-configuration scripts in the embedded engine: the helpers, the
// limits on a hostile script, and the answer's list form.
#include "proxy_script/script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy_script/addresses.h"
#include "proxy_script/answer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Friday 15 March 2024, 13:30:45 UTC.
std::chrono::system_clock::time_point fixedNow() {
  // Zeroed first, so every field not set below is 0 and the clock reads the same on each call.
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 2024 is stored as 124 and March as 2.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 13;
  t.tm_min = 30;
  t.tm_sec = 45;
  // timegm takes the fields as UTC; mktime would read them in the machine's own zone and move the
  // expected hours and days of the date tests.
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// A host with a fixed name table and clock; counts lookups and keeps the
// names asked.
struct FakeHost {
  // One name with both address families and one with IPv6 alone: the older helpers must find no
  // address for the second, while the Ex helpers find it. Any other name fails to resolve.
  std::map<std::string, std::vector<std::string>> names = {
      {"printers.corp.example", {"10.1.2.3", "fd00::5"}},
      {"v6only.corp.example", {"fd00::7"}},
  };
  // The IPv4 address is deliberately not the first entry: myIpAddress() must pass over the IPv6
  // one before it, and myIpAddressEx() must keep all three in this order.
  std::vector<std::string> local = {"fe80::1", "192.168.1.20", "fd00::20"};
  // Atomic because ManyRunsAtOnce calls one host from many threads at once.
  std::atomic<int> lookups{0};
  // Guards alerts and asked while runs are going on. The tests read both without it, after their
  // runs have returned. names and local are not changed after construction and need no lock.
  std::mutex mu;
  std::vector<std::string> alerts;
  std::vector<std::string> asked;

  // The callbacks hold a pointer to this object, so it must outlive every run and Script that uses
  // the host. Hosts made from one FakeHost add to the same counts and lists.
  proxy_script::ScriptHost host() {
    proxy_script::ScriptHost h;
    h.lookupHost = [this](std::string_view name,
                          Clock::time_point) -> util::Expected<std::vector<std::string>> {
      // Counted before the table is searched, so a name that is not found counts as a lookup too.
      ++lookups;
      {
        // The inner scope lets go of the lock before the table search, which reads unchanging
        // data.
        const std::lock_guard lock(mu);
        asked.emplace_back(name);
      }
      const auto it = names.find(std::string(name));
      // A failed lookup is not a failed run: the script sees null from dnsResolve, an empty string
      // from dnsResolveEx and false from isResolvable.
      if (it == names.end()) return util::fail(util::Error::New("no such name"));
      return it->second;
    };
    h.localAddresses = [this] { return local; };
    h.alert = [this](std::string_view text) {
      const std::lock_guard lock(mu);
      alerts.emplace_back(text);
    };
    // The date and time helpers read this clock, so their expected values do not depend on the day
    // the tests run.
    h.now = fixedNow;
    return h;
  }
};

// A generous limit by default: only the tests of the limit itself depend on
// time, and sanitizer builds on a loaded machine are slow.
util::Expected<std::string> run(const std::string& script, const proxy_script::ScriptHost& host,
                                std::chrono::milliseconds limit = 30s,
                                std::size_t heapBytes = 32u << 20) {
  // The limit becomes a point in time here, before the script is compiled, so compiling, the top
  // level and the call all draw on the same allowance.
  return proxy_script::findProxyForURL(script, "https://www.example.com/path", "www.example.com",
                                       host, {Clock::now() + limit, heapBytes});
}

// The value of one expression, as a string.
std::string valueOf(const std::string& expression, FakeHost& fake) {
  // The expression is pasted in as source text. String() is needed because an answer that is not a
  // string is an error: it turns true into "true" and null into "null".
  const auto answer = run(
      "function FindProxyForURL(url, host) { return String(" + expression + "); }", fake.host());
  // The prefix keeps a failed run from passing for a value, and puts the reason into the test's
  // message.
  return answer ? *answer : "error: " + answer.error().text();
}

TEST(FindProxyForURL, AnswersWithTheScriptsText) {
  FakeHost fake;
  const auto answer =
      run("function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1; ' + url; }",
          fake.host());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "PROXY www.example.com:1; https://www.example.com/path");

  // The IPv6-aware entry wins when the script has both.
  const auto ex =
      run("function FindProxyForURL(u, h) { return 'PROXY old:1'; }\n"
          "function FindProxyForURLEx(u, h) { return 'PROXY new:1'; }",
          fake.host());
  ASSERT_TRUE(ex) << ex.error().text();
  // Both functions are defined, so the answer shows which of them was called.
  EXPECT_EQ(*ex, "PROXY new:1");
}

TEST(FindProxyForURL, Helpers) {
  struct Case {
    const char* expression;
    const char* value;
  };
  // convert_addr puts the first octet highest: 104 * 2^24 + 16 * 2^16 + 41 * 256 + 2 = 1745889538,
  // and the all-ones address must come out unsigned. isInNet is false for an unresolvable name
  // even under a mask that fits everything. sortIpAddressList puts IPv6 before IPv4, ascends
  // within each, and gives false for the whole list if one entry is no address.
  const Case cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.com')", "false"},
      {"dnsDomainIs('www.Example.com', '.example.com')", "true"},
      {"dnsDomainIs('www', '.example.com')", "false"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"localHostOrDomainIs('home.example.com', 'www.example.com')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.example.com')", "2"},
      {"isResolvable('printers.corp.example')", "true"},
      {"isResolvable('v6only.corp.example')", "false"},
      {"isResolvable('nowhere.example')", "false"},
      {"dnsResolve('printers.corp.example')", "10.1.2.3"},
      {"dnsResolve('10.9.8.7')", "10.9.8.7"},
      {"dnsResolve('nowhere.example')", "null"},
      {"convert_addr('104.16.41.2')", "1745889538"},
      {"convert_addr('255.255.255.255')", "4294967295"},
      {"isInNet('printers.corp.example', '10.1.0.0', '255.255.0.0')", "true"},
      {"isInNet('10.2.0.1', '10.1.0.0', '255.255.0.0')", "false"},
      {"isInNet('nowhere.example', '0.0.0.0', '0.0.0.0')", "false"},
      {"isInNet('10.1.2.3', '10.1.2.3', 'bad')", "false"},
      {"myIpAddress()", "192.168.1.20"},
      {"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
      {"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('a.b', 'a.c')", "false"},
      {"shExpMatch('*x', '**x')", "true"},
      {"shExpMatch('', '*')", "true"},
      // The IPv6-aware family.
      {"dnsResolveEx('printers.corp.example')", "10.1.2.3;fd00::5"},
      {"dnsResolveEx('nowhere.example')", ""},
      {"isResolvableEx('v6only.corp.example')", "true"},
      {"isResolvableEx('nowhere.example')", "false"},
      {"myIpAddressEx()", "fe80::1;192.168.1.20;fd00::20"},
      {"isInNetEx('printers.corp.example', 'fd00::/64')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.0.0/16')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.2.4')", "false"},
      {"isInNetEx('10.1.2.3', '10.1.0.0/33')", "false"},
      {"isInNetEx('fd00::5', '10.0.0.0/8')", "false"},
      {"sortIpAddressList('10.2.0.1;fd00::2;10.1.0.1; ::1')", "::1;fd00::2;10.1.0.1;10.2.0.1"},
      {"sortIpAddressList('10.1.0.1;nonsense')", "false"},
      {"sortIpAddressList('')", "false"},
      {"getClientVersion()", "1.0"},
      // Nothing of the engine's own beyond the language: no finalizers,
      // error hooks, modules or output.
      {"typeof Duktape", "undefined"},
      {"typeof require + typeof print + typeof load", "undefinedundefinedundefined"},
  };
  FakeHost fake;
  // Each case runs in an engine of its own, so the limit on lookups per run is not used up across
  // the table.
  for (const auto& c : cases) EXPECT_EQ(valueOf(c.expression, fake), c.value) << c.expression;
}

TEST(FindProxyForURL, DateAndTimeHelpersInUniversalTime) {
  // The fake clock says Friday 15 March 2024, 13:30:45 UTC.
  struct Case {
    const char* expression;
    bool value;
  };
  // Every case passes 'GMT', so the machine's time zone plays no part. A range whose start lies
  // after its end wraps: days 28 to 16 take in the 15th. In timeRange the end is left out, so 9 to
  // 13 stops at 13:00 and misses 13:30:45, yet 13 to 13 stands for that one hour. Arguments that
  // fit no form, such as three numbers to timeRange, give false.
  const Case cases[] = {
      {"weekdayRange('FRI', 'GMT')", true},
      {"weekdayRange('MON', 'FRI', 'GMT')", true},
      {"weekdayRange('SAT', 'SUN', 'GMT')", false},
      {"weekdayRange('THU', 'MON', 'GMT')", true},  // wraps over the week's end
      {"weekdayRange('SAT', 'THU', 'GMT')", false},
      {"weekdayRange('fri', 'GMT')", true},
      {"weekdayRange('FRIDAY', 'GMT')", false},
      {"dateRange(15, 'GMT')", true},
      {"dateRange(1, 14, 'GMT')", false},
      {"dateRange(10, 20, 'GMT')", true},
      {"dateRange(28, 16, 'GMT')", true},  // wraps over the month's end
      {"dateRange('MAR', 'GMT')", true},
      {"dateRange('JAN', 'FEB', 'GMT')", false},
      {"dateRange('NOV', 'MAR', 'GMT')", true},
      {"dateRange(2024, 'GMT')", true},
      {"dateRange(2020, 2023, 'GMT')", false},
      {"dateRange(1, 'MAR', 15, 'MAR', 'GMT')", true},
      {"dateRange(16, 'MAR', 14, 'MAR', 'GMT')", false},  // the year but one day
      {"dateRange(1, 'DEC', 20, 'MAR', 'GMT')", true},
      {"dateRange('FEB', 2024, 'APR', 2024, 'GMT')", true},
      {"dateRange('APR', 2024, 'FEB', 2024, 'GMT')", false},  // years never wrap
      {"dateRange(15, 'MAR', 2024, 15, 'MAR', 2024, 'GMT')", true},
      {"dateRange(16, 'MAR', 2024, 1, 'JAN', 2025, 'GMT')", false},
      {"dateRange(1, 'MAR', 'GMT')", false},  // mixed kinds fit no form
      {"timeRange(13, 'GMT')", true},
      {"timeRange(9, 17, 'GMT')", true},
      {"timeRange(9, 13, 'GMT')", false},  // the end hour is not included
      {"timeRange(22, 14, 'GMT')", true},  // wraps over midnight
      {"timeRange(13, 13, 'GMT')", true},
      {"timeRange(13, 30, 13, 31, 'GMT')", true},
      {"timeRange(13, 31, 14, 0, 'GMT')", false},
      {"timeRange(13, 30, 45, 13, 30, 46, 'GMT')", true},
      {"timeRange(13, 30, 46, 13, 30, 45, 'GMT')", false},
      {"timeRange(1, 2, 3, 'GMT')", false},
  };
  FakeHost fake;
  for (const auto& c : cases)
    EXPECT_EQ(valueOf(c.expression, fake), c.value ? "true" : "false") << c.expression;
}

TEST(FindProxyForURL, ScriptFailuresAreErrors) {
  struct Case {
    const char* script;
    // A fragment looked for anywhere in the error text, not the whole of it.
    const char* error;
  };
  // The doubled backslash gives the script a \n escape, so the thrown message holds a real line
  // feed; the raw string expects it back as a backslash and an n. The endless recursion and the
  // deeply nested JSON pin no more than "failed: ", leaving the engine's own wording open.
  const Case cases[] = {
      {"function FindProxyForURL(u, h) { return 'PROXY a:1' ", "does not compile"},
      {"function FindProxyForURL(u, h) { throw new Error('boom\\nline'); }",
       R"(failed: "Error: boom\nline")"},
      {"throw 'at load';", R"(failed: "at load")"},
      {"var x = 1;", "defines no FindProxyForURL function"},
      {"var FindProxyForURL = 'PROXY a:1';", "defines no FindProxyForURL function"},
      {"function FindProxyForURL(u, h) { }", "answered with undefined, not a string"},
      {"function FindProxyForURL(u, h) { return 1; }", "answered with a number, not a string"},
      {"function FindProxyForURL(u, h) { return {toString: function () { return 'PROXY a:1'; }}; }",
       "answered with an object, not a string"},
      {"function FindProxyForURL(u, h) { return Symbol('x'); }",
       "answered with a symbol, not a string"},
      {"function FindProxyForURL(u, h) { return 'x' + FindProxyForURL(u, h); }", "failed: "},
      {"function FindProxyForURL(u, h) { return JSON.parse(new Array(100000).join('[')); }",
       "failed: "},
  };
  FakeHost fake;
  for (const auto& c : cases) {
    const auto answer = run(c.script, fake.host());
    // The streamed message is evaluated only when the assertion fails, which is when answer holds
    // a value, so reading *answer there is valid.
    ASSERT_FALSE(answer) << c.script << " gave " << *answer;
    EXPECT_NE(answer.error().text().find(c.error), std::string::npos) << c.script << "\n"
                                                                      << answer.error().text();
    // Text chosen by the script must not break the error into several lines.
    EXPECT_EQ(answer.error().text().find('\n'), std::string::npos) << answer.error().text();
  }
}

TEST(FindProxyForURL, DeeplyNestedSourceEndsInAnErrorNotACrash) {
  FakeHost fake;
  for (const char* open : {"(", "[", "{a:", "function f(){"}) {
    std::string script = "var x = ";
    // 200,000 levels, none of them closed. A parser that recursed once per level without a bound
    // could use up the stack and end the whole test process, so the depth must be refused as an
    // ordinary compile error.
    for (int i = 0; i < 200000; ++i) script += open;
    const auto answer = run(script, fake.host());
    ASSERT_FALSE(answer) << open;
    EXPECT_NE(answer.error().text().find("does not compile"), std::string::npos)
        << answer.error().text();
  }
}

TEST(FindProxyForURL, EndlessScriptsStopAtTheDeadline) {
  // The loops sit in different places on purpose: in the call, behind a catch, in a finally block
  // that would start a second loop after the time-out, at the top level while the script loads,
  // and around a helper whose own matching is slow.
  const char* scripts[] = {
      "function FindProxyForURL(u, h) { while (true) {} }",
      // Catching the time-out does not buy more time.
      "function FindProxyForURL(u, h) { for (;;) { try { while (true) {} } catch (e) {} } }",
      "function FindProxyForURL(u, h) { try { while (true) {} } finally { while (true) {} } }",
      "while (true) {}",
      // shExpMatch with a pattern that makes it work hard.
      "function FindProxyForURL(u, h) { var s = new Array(200000).join('a');"
      "  while (true) shExpMatch(s, '*a*a*a*a*a*a*a*a*b'); }",
  };
  FakeHost fake;
  for (const char* script : scripts) {
    // Taken before run() sets the deadline, so the time measured includes compiling.
    const auto start = Clock::now();
    const auto answer = run(script, fake.host(), 300ms);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(answer) << script;
    EXPECT_NE(answer.error().text().find("ran out of time"), std::string::npos)
        << answer.error().text();
    // Far above the 300 ms limit, to allow for slow builds, but low enough to show a loop that
    // went on after its time-out.
    EXPECT_LT(elapsed, 2s) << script;
  }
}

TEST(FindProxyForURL, BacktrackingRegularExpressionStopsAtTheDeadline) {
  // A regular expression that backtracks for ever runs inside one engine
  // instruction; the engine looks at the clock there too, so the call ends
  // soon after the deadline instead of burning a core.
  FakeHost fake;
  const auto start = Clock::now();
  // Array(40).join('a') gives 39 letters. The '!' makes every match fail, and 39 letters can be
  // split into groups in 2^38 ways, so a single test() would outlast the deadline many times over.
  const auto answer =
      run("function FindProxyForURL(u, h) {"
          "  var s = new Array(40).join('a') + '!';"
          "  while (true) /^(a+)+$/.test(s); }",
          fake.host(), 300ms);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("ran out of time"), std::string::npos)
      << answer.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(FindProxyForURL, HeapChurnKeepsEveryValue) {
  // Blocks of every size freed, reused and resized many times over: the
  // script checks its own data at the end (and the sanitizer builds check
  // every access on the way).
  FakeHost fake;
  // Round i builds i % 97 strings, and every seventh round's object is kept while the rest become
  // garbage. Kept entry i came from round n = i * 7, which is how the check knows its key and
  // length. Entry 97 came from round 679, a multiple of 97, so its text is empty; split would turn
  // that into one empty part, hence the special case.
  const auto answer =
      run("function FindProxyForURL(u, h) {"
          "  var keep = [], i, j;"
          "  for (i = 0; i < 3000; i++) {"
          "    var a = [];"
          "    for (j = 0; j < i % 97; j++) a.push('k' + j + ':' + i);"
          "    var o = {}; o['p' + i] = a.join(',');"
          "    if (i % 7 == 0) keep.push(o);"
          "  }"
          "  for (i = 0; i < keep.length; i++) {"
          "    var n = i * 7, s = keep[i]['p' + n], parts = s === '' ? [] : s.split(',');"
          "    if (parts.length != n % 97) return 'bad length at ' + n;"
          "    for (j = 0; j < parts.length; j++)"
          "      if (parts[j] != 'k' + j + ':' + n) return 'bad value at ' + n;"
          "  }"
          "  return 'PROXY ok:' + keep.length; }",
          fake.host());
  ASSERT_TRUE(answer) << answer.error().text();
  // The multiples of 7 from 0 to 2996 number 429.
  EXPECT_EQ(*answer, "PROXY ok:429");
}

TEST(FindProxyForURL, MemoryIsLimited) {
  FakeHost fake;
  // s doubles each round and every copy is kept. After 22 doublings s takes 4 MiB and its copy as
  // much again, so the 8 MiB heap gives out long before the 30 s.
  const auto answer =
      run("function FindProxyForURL(u, h) { var a = [], s = 'x';"
          "  while (true) { s = s + s; a.push(s + '1'); } }",
          fake.host(), 30s, 8u << 20);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("ran out of memory"), std::string::npos)
      << answer.error().text();

  // The same engine answers again afterwards.
  const auto next = run("function FindProxyForURL(u, h) { return 'DIRECT'; }", fake.host());
  ASSERT_TRUE(next) << next.error().text();
}

TEST(FindProxyForURL, NameLookupsShareTheDeadline) {
  // A resolver that never answers: each lookup waits until it is told to
  // give up, which must be the run's own deadline.
  FakeHost fake;
  // A copy whose lookup is replaced; the other callbacks still lead to fake.
  proxy_script::ScriptHost host = fake.host();
  std::vector<Clock::time_point> untils;
  host.lookupHost = [&](std::string_view,
                        Clock::time_point until) -> util::Expected<std::vector<std::string>> {
    untils.push_back(until);
    std::this_thread::sleep_until(until);
    return util::fail(util::Error::New("time limit exceeded"));
  };
  // Set here rather than through run(), so that the times handed to the resolver can be compared
  // with it exactly.
  const auto deadline = Clock::now() + 400ms;
  const auto answer = proxy_script::findProxyForURL(
      "function FindProxyForURL(u, h) {"
      "  return isInNet(dnsResolve('a.example') || 'b.example', '10.0.0.0', '255.0.0.0')"
      "      ? 'DIRECT' : 'PROXY p:1'; }",
      "https://www.example.com/", "www.example.com", host, {deadline});
  EXPECT_LT(Clock::now(), deadline + 1s);
  // Without this the loop below would pass with nothing to check.
  ASSERT_FALSE(untils.empty());
  for (const auto& until : untils) EXPECT_EQ(until, deadline);
  // Either the engine noticed the time first, or the script ran on with
  // no address and its next lookup was not even tried.
  if (answer) {
    // The failed dnsResolve gives null, so isInNet is asked about 'b.example', finds no address
    // and is false, which selects the proxy.
    EXPECT_EQ(*answer, "PROXY p:1");
  }
  // The first lookup used up all the time, so the second one must not reach the host.
  EXPECT_EQ(untils.size(), 1u);
}

TEST(FindProxyForURL, LookupsPerRunAreFewAndAskedOnce) {
  // One name asked again and again costs one lookup, and leaves the rest of
  // the run's 16 for other names.
  FakeHost fake;
  // Of 200 calls, the first 100 cost one lookup and the next 15 use up the rest. Those after that
  // find no address but do not fail the run, so the answer is still DIRECT.
  const auto answer =
      run("function FindProxyForURL(u, h) {"
          "  for (var j = 0; j < 100; j++) { dnsResolve('printers.corp.example'); }"
          "  for (var i = 0; i < 100; i++) { dnsResolve('n' + i + '.example'); }"
          "  return 'DIRECT'; }",
          fake.host());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(fake.lookups, 16);
  ASSERT_EQ(fake.asked.size(), 16u);
  EXPECT_EQ(fake.asked[0], "printers.corp.example");
  EXPECT_EQ(fake.asked[1], "n0.example");
  // Index 0 is the repeated name, so n14 is the fifteenth new name and the sixteenth lookup.
  EXPECT_EQ(fake.asked[15], "n14.example");
}

TEST(FindProxyForURL, AlertsReachTheHostFewAndShort) {
  FakeHost fake;
  // The text doubles from 1 to 2048 characters, the first length not below 2000. The script makes
  // 101 alerts; the host must get the first 16, each cut to 512 at most.
  const auto answer =
      run("function FindProxyForURL(u, h) { alert('checking ' + h);"
          "  var long = 'x'; while (long.length < 2000) long += long;"
          "  for (var i = 0; i < 100; i++) alert(long);"
          "  return 'DIRECT'; }",
          fake.host());
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(fake.alerts.size(), 16u);
  EXPECT_EQ(fake.alerts[0], "checking www.example.com");
  EXPECT_EQ(fake.alerts[1].size(), 512u);
}

TEST(FindProxyForURL, ManyRunsAtOnce) {
  // Each run has its own engine: answers never mix, and one run's endless
  // loop does not hold up the others.
  FakeHost fake;
  // All the threads share this one host, so its callbacks run at the same time.
  const proxy_script::ScriptHost host = fake.host();
  constexpr int kRuns = 24;
  // Sized before the threads start: each writes its own element, so nothing is moved and no lock
  // is needed.
  std::vector<std::string> answers(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      const std::string script =
          i % 8 == 7 ? "function FindProxyForURL(u, h) { while (true) {} }"
                     : "function FindProxyForURL(u, h) { return 'PROXY p" + std::to_string(i) +
                           ":' + dnsResolve('printers.corp.example').length + '; DIRECT'; }";
      // Runs 7, 15 and 23 loop for ever and get the short limit; the other 21 have time to finish
      // even on a busy machine.
      const auto answer = run(script, host, i % 8 == 7 ? 500ms : 30s);
      answers[i] = answer ? *answer : "error: " + answer.error().text();
    });
  }
  // Every thread must have ended before the answers are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    if (i % 8 == 7) {
      EXPECT_EQ(answers[i].rfind("error: the proxy auto-configuration script ran out of time", 0),
                0u)
          << answers[i];
    } else {
      EXPECT_EQ(answers[i], "PROXY p" + std::to_string(i) + ":8; DIRECT");
    }
  }
}

// A script compiled once and asked again and again, as its worker does for
// a whole run.
TEST(Script, CompiledOnceAndAskedManyTimes) {
  FakeHost fake;
  // Compiling also runs the top level, so the "compiled" alert comes before any question, and the
  // variable asked lives on from call to call.
  auto script = proxy_script::Script::compile(
      "alert('compiled');\n"
      "var asked = 0;\n"
      "function FindProxyForURL(url, host) {\n"
      "  asked++;\n"
      "  for (var i = 0; i < 20; i++) alert('call ' + asked);\n"
      "  return 'PROXY ' + dnsResolve('printers.corp.example') + ':' + asked;\n"
      "}\n",
      fake.host(), {Clock::now() + 30s});
  ASSERT_TRUE(script) << script.error().text();
  // The port in the answer is the script's own counter: 1, 2, 3 shows that the calls share one set
  // of globals.
  for (int i = 1; i <= 3; ++i) {
    const auto answer = (*script)->findProxyForURL("https://www.example.com/", "www.example.com",
                                                   Clock::now() + 30s);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "PROXY 10.1.2.3:" + std::to_string(i));
  }
  // The top level ran once; lookups and alerts are bounded over the
  // script's life, not per call.
  EXPECT_EQ(fake.lookups, 1);
  // 1 + 3 * 20 = 61 alerts are made. The 16 that arrive are "compiled" and the first 15 of call 1,
  // so the later calls get none through.
  ASSERT_EQ(fake.alerts.size(), 16u);
  EXPECT_EQ(fake.alerts[0], "compiled");
  EXPECT_EQ(fake.alerts[15], "call 1");
}

TEST(Script, SpentOnceItBreaksALimit) {
  FakeHost fake;
  // n picks what a call does: the first throws, the second answers, the third never ends.
  auto script = proxy_script::Script::compile(
      "var n = 0; function FindProxyForURL(url, host) {"
      "  n++; if (n == 1) throw 'first'; if (n == 3) while (true) {} return 'PROXY p:' + n; }",
      fake.host(), {Clock::now() + 30s});
  ASSERT_TRUE(script) << script.error().text();
  auto ask = [&](std::chrono::milliseconds limit) {
    return (*script)->findProxyForURL("https://a/", "a", Clock::now() + limit);
  };
  // An error of the script fails its call alone.
  EXPECT_FALSE(ask(30s));
  // The globals outlive the thrown error as well: n stays at 1, so the next answer ends in 2.
  EXPECT_FALSE((*script)->spent());
  const auto second = ask(30s);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "PROXY p:2");
  // Running out of time leaves it of no further use.
  const auto third = ask(300ms);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().text().find("ran out of time"), std::string::npos);
  EXPECT_TRUE((*script)->spent());
  // Were the function entered again, n would be 4 and it would answer 'PROXY p:4' at once; an
  // error despite 30 s of fresh time shows that a spent script refuses the call.
  EXPECT_FALSE(ask(30s));
}

TEST(ProxyListFromAnswer, MapsEntriesInTheScriptsOrder) {
  struct Case {
    const char* answer;
    const char* list;
  };
  // In the list an empty entry means a direct connection, so "DIRECT; PROXY a:1" becomes ";a:1"
  // and "PROXY a:1; DIRECT" becomes "a:1;". Keywords match in any case, and every SOCKS kind maps
  // to "socks=". An entry is dropped for an unknown keyword, a missing host, or a space, user
  // name, path, '=', control or non-ASCII character in it; DIRECT with a host is dropped too, not
  // taken as direct.
  const Case cases[] = {
      {"PROXY proxy.corp:3128", "proxy.corp:3128"},
      {"PROXY a:1; PROXY b:2", "a:1;b:2"},
      {"DIRECT", ""},
      {"DIRECT; PROXY a:1", ";a:1"},  // direct first: no proxy
      {"PROXY a:1; DIRECT", "a:1;"},
      {"SOCKS s:1080; SOCKS5 t:1080; SOCKS4 u:1080", "socks=s:1080;socks=t:1080;socks=u:1080"},
      {"HTTP h:80;HTTPS t:443", "h:80;t:443"},
      {"  proxy  [fd00::1]:3128 ;direct;", "[fd00::1]:3128;"},
      {"", ""},
      {";;", ""},
      // Malformed entries are left out, the rest kept.
      {"PROXY; FTP f:21; PROXY a b; PROXY u:p@h:1; PROXY h/x:1; PROXY http=e:1; PROXY ok:1",
       "ok:1"},
      {"DIRECT x:1; PROXY ok:1", "ok:1"},
      {"PROXY \x01:1; PROXY caf\xC3\xA9:1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_script::proxyListFromAnswer(c.answer), c.list) << c.answer;
}

TEST(AddressInPrefix, Table) {
  struct Case {
    const char* address;
    const char* prefix;
    bool in;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},  {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.3.3", "10.1.2.0/23", true}, {"10.1.4.3", "10.1.2.0/23", false},
      {"1.2.3.4", "0.0.0.0/0", true},    {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},     {"fd00::1", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},    {"2001:db8::1", "2001:db8::/33", true},
      {"1.2.3.4", "1.2.3.4/", false},    {"1.2.3.4", "1.2.3.4/-1", false},
      {"1.2.3.4", "::/0", false},        {"nonsense", "0.0.0.0/0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_script::addressInPrefix(c.address, c.prefix), c.in)
        << c.address << " " << c.prefix;
}

}  // namespace
