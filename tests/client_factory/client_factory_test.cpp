// The client factory: its log lines and flag for each kind of proxy setting,
// and the clients it makes against the real test server and tinyproxy.
#include "client_factory/client_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo-print-server/https_server.h"
#include "program/environment.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tinyproxy.h"

namespace {

using demoserver::HttpsServer;
using demoserver::Response;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

// Every proxy variable and the desktop session cleared, then the given
// proxy set.
ScopedEnv proxyEnvironment(const char* httpsProxy) {
  return ScopedEnv{
      {"https_proxy", httpsProxy}, {"HTTPS_PROXY", nullptr}, {"http_proxy", nullptr},
      {"HTTP_PROXY", nullptr},     {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
      {"no_proxy", nullptr},       {"NO_PROXY", nullptr},    {"XDG_CURRENT_DESKTOP", nullptr}};
}

std::vector<std::string> messagesAt(const LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.rfind(level + ": ", 0) == 0) out.push_back(m);
  return out;
}

TEST(GetHTTPClientWithProxy, NoProxyConfigured) {
  const auto env = proxyEnvironment(nullptr);
  LogCapture log;
  const auto [client, found] = discovery::getHTTPClientWithProxy();
  EXPECT_FALSE(found);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(messagesAt(log, "SUPPORT"),
            std::vector<std::string>{"SUPPORT: No windows proxy is set"});
  EXPECT_TRUE(messagesAt(log, "ERROR").empty());
}

TEST(GetHTTPClientWithProxy, ProxyFromTheEnvironment) {
  const auto env = proxyEnvironment("10.0.0.9:8080");
  LogCapture log;
  const auto [client, found] = discovery::getHTTPClientWithProxy();
  EXPECT_TRUE(found);
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(messagesAt(log, "DEV"),
            std::vector<std::string>{
                R"(DEV: detected proxy settings "http://10.0.0.9:8080", will use proxy)"});
}

TEST(GetHTTPClientWithProxy, EndsWithoutClientOnBadSettings) {
  struct Case {
    util::Expected<std::string> detected;
    std::string errorLine;
  };
  const Case cases[] = {
      {util::fail(util::Error::New("winapi error #12180")),
       "ERROR: Failed to detect windows proxy settings winapi error #12180"},
      // The prefix is added even to a text that has a scheme already.
      {std::string("http://10.0.0.9:8080"),
       R"(ERROR: Failed to detect windows proxy settings parse "http://http://10.0.0.9:8080": invalid port ":" after host)"},
      {std::string(" a:80"),
       R"(ERROR: Failed to detect windows proxy settings parse "http:// a:80": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto [client, found] = discovery::getHTTPClientWithProxy([&] { return c.detected; });
    EXPECT_FALSE(found);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(messagesAt(log, "ERROR"), std::vector<std::string>{c.errorLine});
    EXPECT_TRUE(messagesAt(log, "DEV").empty());
  }
}

TEST(GetHTTPClientWithProxy, PasswordIsNotLogged) {
  LogCapture log;
  const auto [client, found] = discovery::getHTTPClientWithProxy(
      [] { return util::Expected<std::string>("bob:s3cret@proxy.lan:3128"); });
  EXPECT_TRUE(found);
  EXPECT_EQ(
      messagesAt(log, "DEV"),
      std::vector<std::string>{
          R"(DEV: detected proxy settings "http://bob:xxxxx@proxy.lan:3128", will use proxy)"});
}

TEST(GetHTTPClientWithProxy, PasswordOfAnUnusableAddressIsNotLoggedEither) {
  // A bad port, an "@", a "/" or a "?" in the password fail the parse; an
  // empty host parses, and the client fails when it is used.
  for (const std::string detected :
       {"bob:s3cret@proxy.lan:99999", "bob:s3@cret@proxy.lan:3128", "bob:s3/cret@proxy.lan:3128",
        "bob:s3?cr#et@proxy.lan:3128", "bob:s3cret@:3128"}) {
    LogCapture log;
    const auto [client, found] =
        discovery::getHTTPClientWithProxy([&] { return util::Expected<std::string>(detected); });
    std::string used;
    if (found) {
      const auto request = http::Request::create("https://127.0.0.1:9/printers");
      ASSERT_TRUE(request);
      const auto sent = client->send(*request);
      ASSERT_FALSE(sent) << detected;
      used = sent.error().text();
    }
    std::string written;
    for (const auto& line : log.lines()) written += line;
    EXPECT_EQ(written.find("s3"), std::string::npos) << written;
    EXPECT_EQ(used.find("s3"), std::string::npos) << used;
    EXPECT_NE((written + used).find("bob:xxxxx@"), std::string::npos) << written << used;
  }
}

TEST(GetHTTPClientWithProxy, EveryCallDetectsAfreshAndMakesANewClient) {
  int detections = 0;
  auto detect = [&] {
    ++detections;
    return util::Expected<std::string>("10.0.0.9:8080");
  };
  const auto first = discovery::getHTTPClientWithProxy(detect);
  const auto second = discovery::getHTTPClientWithProxy(detect);
  EXPECT_EQ(detections, 2);
  ASSERT_TRUE(first.second && second.second);
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(discovery::getHTTPClientWithoutProxy(), discovery::getHTTPClientWithoutProxy());
}

TEST(HTTPClientFactory, BothClientsReachTheServer) {
  if (!testsupport::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  HttpsServer server([](const demoserver::Request&) { return Response::text(200, "printers"); });
  ASSERT_TRUE(server.start());
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string proxyHost = "127.0.0.1:" + std::to_string(proxy.port());
  const auto env = proxyEnvironment(proxyHost.c_str());

  // The clients of the program's own environment.
  const discovery::Environment program = discovery::systemEnvironment({});
  const auto request = http::Request::create(server.url("/printers"));
  ASSERT_TRUE(request);

  // The direct client leaves the proxy of the environment alone.
  const auto direct = program.httpClientWithoutProxy()->send(*request);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->body, "printers");
  EXPECT_FALSE(proxy.sawConnectTo(server.hostPort()));

  const auto [proxied, found] = program.httpClientWithProxy();
  ASSERT_TRUE(found);
  const auto viaProxy = proxied->send(*request);
  ASSERT_TRUE(viaProxy) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body, "printers");
  EXPECT_TRUE(proxy.sawConnectTo(server.hostPort())) << proxy.log();
  EXPECT_EQ(server.connectionCount(), 2u);
}

}  // namespace
