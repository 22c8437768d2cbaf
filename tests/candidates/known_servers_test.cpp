/*
 * Follows a known-server list from its JSON text to the requests it causes. The first tests feed
 * fixed input to the entry parser, the list decoder and the response check, which builds on both.
 * The last two run getPrinterListFromKnownServers in an environment from answeringKnownServers:
 * its client answers the list request at once and passes other requests to a HeldExchanges, where
 * they hang until release(). That lets a test count how many run together.
 */
#include "candidates/known_servers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "program/options.h"
#include "support/held_exchanges.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldExchanges;

// A body naming `count` servers, https://10.0.<i / 256>.<i % 256>:9164.
std::string serverListBody(size_t count) {
  std::string body = R"({"servers":[)";
  for (size_t i = 0; i < count; ++i) {
    body += fmt::format(R"({}"https://10.0.{}.{}:9164")", i ? "," : "", i / 256, i % 256);
  }
  return body + "]}";
}

TEST(KnownServersTest, HostsFromEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://10.1.2.4:9164", "10.1.2.4:9164"},
      {"https://10.1.2.4:9164/x?y=1", "10.1.2.4:9164"},
      {"https://10.1.2.5", "10.1.2.5"},
      {"http://srv.corp.example:8443/", "srv.corp.example:8443"},
      {"//srv2:1", "srv2:1"},
      {"10.1.2.4:9164", ""},  // no "//": no host
      {"srv1", ""},
      {"", ""},
      {"https://bad host/", ""},  // does not parse
  };
  for (const auto& [entry, host] : cases) EXPECT_EQ(parseServerURLAddress(entry), host) << entry;
  // The result keeps one place per entry: an entry without a host becomes an empty string and a
  // repeated one stays, so neither is filtered out here.
  EXPECT_EQ(parseKnownServerUrls({"https://a:1", "x", "https://a:1"}),
            (std::vector<std::string>{"a:1", "", "a:1"}));
}

TEST(KnownServersTest, DecodesTheServerList) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> servers;
  };
  // The last two rows sit on both sides of the nesting limit. The object plus 99 arrays makes 100
  // levels and passes, and the list after it is still read; the row with a megabyte of brackets
  // fails.
  const std::vector<Case> cases = {
      {R"({"servers":["https://10.1.2.4:9164","https://10.1.2.5"]})",
       true,
       {"https://10.1.2.4:9164", "https://10.1.2.5"}},
      {R"({"SERVERS":["a"],"other":1})", true, {"a"}},
      {R"({})", true, {}},
      {R"({"servers":null})", true, {}},
      {R"({"servers":[]})", true, {}},
      {"null", true, {}},  // no record at all: no servers, not a failure
      {"[]", false, {}},
      {R"({"servers":"a"})", false, {}},
      {R"({"servers":[1]})", false, {}},
      {"not json", false, {}},
      {R"({"servers":[]} x)", false, {}},
      {R"({"servers":[null]})", false, {}},
      // The later key wins.
      {R"({"servers":["a"],"Servers":["b"]})", true, {"b"}},
      {R"({"servers":["a"],"Servers":null})", true, {}},
      // A bad byte or half a surrogate pair costs only itself.
      {"{\"servers\":[\"https://a\xff\",\"https://b\"]}",
       true,
       {"https://a\xEF\xBF\xBD", "https://b"}},
      {R"({"servers":["\ud800https://c"]})", true, {"\xEF\xBF\xBDhttps://c"}},
      // Nesting is bounded, even in members that are ignored.
      {"{\"x\":" + std::string(1 << 20, '[') + "}", false, {}},
      {"{\"x\":" + std::string(99, '[') + std::string(99, ']') + R"(,"servers":["d"]})",
       true,
       {"d"}},
  };
  for (const auto& c : cases) {
    const auto got = decodeServerList(c.body);
    // Must be an ASSERT: it leaves the test on a mismatch, before got-> could be used on a result
    // that holds an error.
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(got->Servers, c.servers) << c.body;
    }
  }
}

TEST(KnownServersTest, ListsOverTheCapAreRefused) {
  const auto listOf = serverListBody;
  const auto full = decodeServerList(listOf(kMaxServersPerList));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Servers.size(), kMaxServersPerList);
  const auto over = decodeServerList(listOf(kMaxServersPerList + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "more than 1024 servers in one list");
  // The later spelling of the key replaces the list, so only one list counts.
  const std::string two = listOf(kMaxServersPerList);
  // Cutting the last character removes the closing brace, so the second key joins the same object
  // and its text closes it again. The body then names 1024 + 1 servers in total and still decodes,
  // since the count starts anew with the second list.
  const auto replaced =
      decodeServerList(two.substr(0, two.size() - 1) + R"(,"Servers":["https://t"]})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->Servers, std::vector<std::string>{"https://t"});
}

TEST(KnownServersTest, ResponseStatusAndBodyErrors) {
  testsupport::LogCapture log;
  http::Response res;
  res.statusCode = 200;
  res.status = "200 OK";
  res.body = "not json";
  auto hosts = parseKnownServerListResponse(res);
  ASSERT_FALSE(hosts);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // decoder's own detail open.
  EXPECT_EQ(hosts.error().text().rfind("Failed to parse server list result: ", 0), 0u);

  res.body = R"({"servers":["https://10.1.2.4:9164","https://10.1.2.5"]})";
  hosts = parseKnownServerListResponse(res);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"10.1.2.4:9164", "10.1.2.5"}));
  EXPECT_TRUE(
      log.contains("DEV: parseKnownServerListResponse: got response "
                   "{Servers:[https://10.1.2.4:9164 https://10.1.2.5]}"));
  EXPECT_TRUE(log.contains(
      "DEV: parseKnownServerListResponse: knownServerAddresses [10.1.2.4:9164 10.1.2.5]"));

  // The body is still the valid list from above, so this shows that a read error fails the
  // response even when the text received would decode.
  res.bodyError = util::Error::New("unexpected EOF");
  hosts = parseKnownServerListResponse(res);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().text(),
            "parseKnownServerListResponse: failed to read response body : unexpected EOF");
}

// Answers the known-server request with its body; the printer-list requests
// hang in `held`.
class knownServerClient final : public http::Client {
 public:
  knownServerClient(std::string body, HeldExchanges& held) : body_(std::move(body)), held_(held) {}
  util::Expected<http::Response> send(const http::Request& request) override {
    // Only the list request ends in "/servers"; the rest go to the held client, so the list
    // request is not among the exchanges it counts.
    if (!request.url().ends_with("/servers")) return held_.send(request);
    http::Response res;
    res.statusCode = 200;
    res.status = "200 OK";
    res.protocol = "HTTP/1.1";
    res.body = body_;
    res.requestHost = request.host();
    return res;
  }

 private:
  std::string body_;
  HeldExchanges::Client held_;
};

// An environment of "dnsFreeServer" 10.1.2.3 whose every known-server
// exchange answers `body` and whose printer-list exchanges hold in `held`.
std::shared_ptr<Environment> answeringKnownServers(std::string body, HeldExchanges& held) {
  auto env = testsupport::testEnvironment();
  env->options.dnsFreeServer = "10.1.2.3";
  // The body is captured by copy and outlives this call, but `held` is captured by reference and
  // must outlive every use of the environment.
  env->httpClientWithoutProxy = [body, &held] {
    return ClientPtr(std::make_shared<knownServerClient>(body, held));
  };
  return env;
}

TEST(GetPrinterListFromKnownServers, AtMostTheLimitOfRequestsRunInListOrder) {
  HeldExchanges& held = HeldExchanges::fresh();
  auto env = answeringKnownServers(serverListBody(10), held);
  auto printers = std::make_shared<PrinterQueue>(20);

  // Returns while every request it started still hangs.
  auto returned = std::make_shared<std::promise<void>>();
  // Run on a detached thread so that a call that blocks fails the wait below after 5 s instead of
  // hanging the test. The shared pointers are captured by value because the thread may outlast the
  // test body.
  std::thread([env, printers, returned] {
    getPrinterListFromKnownServers(env, printers, 3);
    returned->set_value();
  }).detach();
  ASSERT_EQ(returned->get_future().wait_for(5s), std::future_status::ready);
  // The first three hang, and hold every place: no fourth can start.
  ASSERT_TRUE(held.waitUntil([&] { return held.running == 3; }));
  {
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.hosts.size(), 3u);
    auto first = held.hosts;
    // Sorted because the three requests run at the same time and may arrive in any order; what
    // counts is that they are the first three of the list.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"10.0.0.0:9164", "10.0.0.1:9164", "10.0.0.2:9164"}));
  }

  // Every host is asked in the end, never more than three at once.
  held.release();
  // Waits for all ten to have been asked before reading mostAtOnce, so the peak covers the later
  // requests too.
  ASSERT_TRUE(held.waitUntil([&] { return held.hosts.size() == 10; }));
  std::lock_guard lock(held.mu);
  EXPECT_EQ(held.mostAtOnce, 3);
}

TEST(GetPrinterListFromKnownServers, AListOverTheCapStartsNothing) {
  testsupport::LogCapture log;
  HeldExchanges& held = HeldExchanges::fresh();
  auto env = answeringKnownServers(serverListBody(kMaxServersPerList + 1), held);
  // Whatever it starts is over when it returns.
  env->startTask = testsupport::inPlaceTasks();
  getPrinterListFromKnownServers(env, std::make_shared<PrinterQueue>(20));
  EXPECT_TRUE(
      log.contains("ERROR: getListOfKnownServers: Failed to parse server list result: more than "
                   "1024 servers in one list"));
  EXPECT_EQ(log.messages().back(), "SUPPORT: serverList:[]");
  // The list request was answered outside `held`, so zero here means that no printer-list request
  // was sent, not even for the first 1024 servers.
  EXPECT_EQ(held.asked(), 0u);
}

}  // namespace
}  // namespace discovery
