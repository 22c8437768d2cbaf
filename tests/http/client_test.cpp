// The HTTP client against a real HTTPS server on loopback (self-signed
// certificate made in memory) and, for the proxied client, a real tinyproxy;
// the kinds of its failures against real parts in a namespace of the test's.
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "demo-print-server/https_server.h"
#include "http/failure_kind.h"
#include "http/request.h"
#include "support/hostile_server.h"
#include "support/netns.h"
#include "support/plain_http_server.h"
#include "support/scoped_env.h"
#include "support/tinyproxy.h"

namespace http {

// For gtest's messages: the kind's name, not its bytes.
void PrintTo(FailureKind kind, std::ostream* out) {
  constexpr const char* names[] = {"nameNotFound", "refused", "timedOut", "tls", "other"};
  *out << names[static_cast<int>(kind)];
}

}  // namespace http

namespace {

using namespace std::chrono_literals;
using demoserver::HttpsServer;
using demoserver::Response;
using demoserver::ServerOptions;
using testsupport::ScopedEnv;

http::Request get(const std::string& url) {
  auto request = http::Request::create(url);
  EXPECT_TRUE(request) << url;
  return request ? *request : *http::Request::create("https://invalid.invalid/");
}

std::unique_ptr<http::Client> client(std::chrono::milliseconds timeout = 5s,
                                     std::string proxy = "") {
  http::ClientSettings settings;
  settings.timeout = timeout;
  settings.proxy = std::move(proxy);
  return http::makeClient(settings);
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class ClientTest : public testing::Test {
 protected:
  void startServer(demoserver::Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<HttpsServer>(std::move(handler), options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  HttpsServer& server() { return *server_; }

  std::unique_ptr<HttpsServer> server_;
};

TEST_F(ClientTest, ReachesSelfSignedServerOverHttp11) {
  ServerOptions options;
  options.certificateName = "issued-for-another-name.invalid";
  startServer(
      [](const demoserver::Request&) {
        Response r = Response::json(200, R"([{"name":"A"}])");
        r.reason = "Fine";
        return r;
      },
      options);

  auto request = get(server().url("/printers"));
  request.addHeader("Local-Ip-Addresses", "10.0.0.5");
  request.addHeader("Local-Ip-Addresses", "192.168.1.9");
  const auto response = client()->send(request);

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(response->status, "200 Fine");
  EXPECT_EQ(response->protocol, "HTTP/1.1");
  EXPECT_EQ(response->body, R"([{"name":"A"}])");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_FALSE(response->bodyError);
  EXPECT_EQ(response->requestHost, server().hostPort());

  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].headerValues("Local-Ip-Addresses"),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.9"}));
  EXPECT_EQ(seen[0].alpnOffered, std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(seen[0].hasHeader("Cookie"));
}

TEST_F(ClientTest, StatusTextIsAsReceived) {
  startServer([](const demoserver::Request& r) {
    if (r.path == "/teapot") {
      Response t = Response::text(418, "short and stout");
      t.reason = "I'm a teapot";
      return t;
    }
    return Response::text(404, "no");
  });
  auto c = client();
  const auto missing = c->send(get(server().url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "404 Not Found");
  const auto teapot = c->send(get(server().url("/teapot")));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->statusCode, 418);
  EXPECT_EQ(teapot->status, "418 I'm a teapot");
  EXPECT_EQ(teapot->body, "short and stout");
}

TEST_F(ClientTest, TimeLimitCutsASlowBody) {
  startServer([](const demoserver::Request&) {
    Response r = Response::text(200, std::string(100, 'x'));
    r.trickleBytes = 1;  // 100 pieces, 100 ms apart: 10 s in all
    r.trickleInterval = 100ms;
    return r;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto response = client(300ms)->send(get(server().url("/slow")));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // The head arrived in time, so there is a response; its body failed.
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->statusCode, 200);
  ASSERT_TRUE(response->bodyError);
  EXPECT_LT(response->body.size(), 100u);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(ClientTest, TimeLimitWithoutAnswerIsAFailure) {
  startServer([](const demoserver::Request&) {
    Response r = Response::text(200, "late");
    r.delay = 10s;
    return r;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto response = client(300ms)->send(get(server().url("/")));
  EXPECT_FALSE(response);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ClientTest, TimeLimitSpansRedirects) {
  // "/h/N" redirects N more times; every hop takes 120 ms, so each fits in
  // the limit alone and the three together do not: the last hop starts with
  // time left and must be cut short.
  startServer([](const demoserver::Request& r) {
    const int left = std::stoi(r.path.substr(3));
    Response hop = left == 0 ? Response::text(200, "done")
                             : Response::redirect(302, "/h/" + std::to_string(left - 1));
    hop.delay = 120ms;
    return hop;
  });
  const auto response = client(300ms)->send(get(server().url("/h/2")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text().find("redirects"), std::string::npos)
      << response.error().text();
  EXPECT_LE(server().requestCount(), 3u);
}

TEST_F(ClientTest, TenthRedirectFails) {
  // "/r/N" redirects N more times, with each redirect status in turn.
  startServer([](const demoserver::Request& r) {
    const int left = std::stoi(r.path.substr(3));
    if (left == 0) return Response::text(200, "arrived");
    const int statuses[] = {301, 302, 303, 307, 308};
    return Response::redirect(statuses[left % 5], "/r/" + std::to_string(left - 1));
  });

  auto c = client();
  const auto nine = c->send(get(server().url("/r/9")));
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->body, "arrived");
  EXPECT_EQ(server().requestCount(), 10u);

  const auto ten = c->send(get(server().url("/r/10")));
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().text().find("stopped after 10 redirects"), std::string::npos)
      << ten.error().text();
  EXPECT_EQ(server().requestCount(), 20u);  // the tenth redirect is not followed
}

TEST_F(ClientTest, AuthorizationFollowsOnlyToSameHostOrSubdomain) {
  // "/to?host=H" redirects to /final on host H of this server.
  startServer([this](const demoserver::Request& r) {
    if (r.path == "/to")
      return Response::redirect(302, "https://" + r.queryParam("host") + ":" +
                                         std::to_string(server().port()) + "/final");
    return Response::text(200, "final");
  });
  struct Case {
    const char* target;
    bool authorized;
  };
  for (const Case c :
       {Case{"localhost", true}, Case{"sub.localhost", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.target);
    auto request =
        get("https://localhost:" + std::to_string(server().port()) + "/to?host=" + c.target);
    request.setBasicAuth("alice", "s3cret");
    request.addHeader("Local-Ip-Addresses", "10.0.0.5");
    const auto before = server().requestCount();
    const auto response = client()->send(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->requestHost, std::string(c.target) + ":" + std::to_string(server().port()));

    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
    const auto& redirected = seen[before + 1];
    EXPECT_EQ(redirected.path, "/final");
    EXPECT_EQ(redirected.hasHeader("Authorization"), c.authorized);
    EXPECT_EQ(redirected.header("Local-Ip-Addresses"), "10.0.0.5");
  }
}

TEST_F(ClientTest, RejectedStatusStopsAfterTheHead) {
  startServer([](const demoserver::Request&) {
    Response r = Response::text(500, std::string(100, 'x'));
    r.trickleBytes = 10;
    r.trickleInterval = 1s;
    return r;
  });
  auto request = get(server().url("/"));
  request.bodyLimit = [](int status) -> size_t { return status == 200 ? 1000 : 0; };
  const auto started = std::chrono::steady_clock::now();
  const auto response = client()->send(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, "500 Internal Server Error");
  EXPECT_TRUE(response->body.empty());
  EXPECT_FALSE(response->bodyError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(ClientTest, BrokenBodyIsAResponseBrokenHeadIsNot) {
  startServer([](const demoserver::Request& r) {
    if (r.path == "/hangup") {
      Response none;
      none.closeWithoutAnswer = true;
      return none;
    }
    Response cut = Response::text(200, "only ten b");
    cut.headers.push_back({"Content-Length", "100"});
    cut.closeAfter = true;
    return cut;
  });
  auto c = client();
  const auto cut = c->send(get(server().url("/cut")));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->statusCode, 200);
  EXPECT_TRUE(cut->bodyError);
  EXPECT_FALSE(c->send(get(server().url("/hangup"))));
}

TEST_F(ClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  startServer([](const demoserver::Request&) { return Response::text(200, "ok"); });
  auto request = get(server().url("/"));
  request.addHeader("Local-Ip-Addresses", "10.0.0.5\r\nX-Injected: 1");
  EXPECT_FALSE(client()->send(request));
  EXPECT_EQ(server().requestCount(), 0u);
}

TEST_F(ClientTest, ConnectionReusedWithinOneClientOnlyNoCookies) {
  startServer([](const demoserver::Request&) {
    Response r = Response::text(200, "ok");
    r.headers.push_back({"Set-Cookie", "session=1; Path=/"});
    return r;
  });
  auto first = client();
  ASSERT_TRUE(first->send(get(server().url("/1"))));
  ASSERT_TRUE(first->send(get(server().url("/2"))));
  EXPECT_EQ(server().connectionCount(), 1u);

  ASSERT_TRUE(client()->send(get(server().url("/3"))));
  EXPECT_EQ(server().connectionCount(), 2u);
  const auto seen = server().requests();
  EXPECT_EQ(seen[0].connectionId, seen[1].connectionId);
  EXPECT_NE(seen[1].connectionId, seen[2].connectionId);
  EXPECT_FALSE(seen[1].hasHeader("Cookie"));  // no cookie store
}

TEST_F(ClientTest, KeepsTheFiveMostRecentlyUsedConnections) {
  // Six origins (six servers) asked once each: the first one's connection
  // is the one dropped.
  std::vector<std::unique_ptr<HttpsServer>> servers;
  for (int i = 0; i < 6; ++i) {
    servers.push_back(std::make_unique<HttpsServer>(
        [](const demoserver::Request&) { return Response::text(200, "ok"); }));
    std::string error;
    ASSERT_TRUE(servers.back()->start(&error)) << error;
  }
  auto c = client();
  for (auto& s : servers) ASSERT_TRUE(c->send(get(s->url("/"))));
  ASSERT_TRUE(c->send(get(servers[1]->url("/again"))));
  ASSERT_TRUE(c->send(get(servers[0]->url("/again"))));
  EXPECT_EQ(servers[1]->connectionCount(), 1u);  // the oldest of the five kept
  EXPECT_EQ(servers[0]->connectionCount(), 2u);  // the sixth: dropped
}

TEST_F(ClientTest, ChunkedBodyIsDecodedAndTheConnectionKept) {
  startServer([](const demoserver::Request& r) {
    if (r.path != "/chunked") return Response::text(200, "after");
    Response chunked =
        Response::text(200, "4\r\nWiki\r\n5;note=x\r\npedia\r\n0\r\nTrailer: t\r\n\r\n");
    chunked.headers.push_back({"Transfer-Encoding", "chunked"});
    chunked.trickleBytes = 3;  // pieces that split sizes, data and line ends
    chunked.trickleInterval = 1ms;
    return chunked;
  });
  auto c = client();
  const auto response = c->send(get(server().url("/chunked")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_FALSE(response->bodyError);
  EXPECT_EQ(response->body, "Wikipedia");
  // The body ended where its framing said: the next answer is read whole.
  const auto next = c->send(get(server().url("/next")));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "after");
  EXPECT_EQ(server().connectionCount(), 1u);
}

TEST_F(ClientTest, KeptConnectionClosedByTheServerIsReplaced) {
  // The second request finds its kept connection dropped without an answer,
  // as when a server times out an idle connection just as the request goes.
  startServer([this](const demoserver::Request&) {
    Response r = Response::text(200, "ok");
    r.closeWithoutAnswer = server().requestCount() == 2;
    return r;
  });
  auto c = client();
  ASSERT_TRUE(c->send(get(server().url("/1"))));
  const auto second = c->send(get(server().url("/2")));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(server().requestCount(), 3u);
  EXPECT_EQ(server().connectionCount(), 2u);
}

TEST_F(ClientTest, RedirectTargetsResolveAgainstTheRequest) {
  startServer([](const demoserver::Request& r) {
    if (r.path == "/a/start") return Response::redirect(302, "next?x=1");
    if (r.path == "/a/next") return Response::redirect(301, "/b/last");
    return Response::text(200, r.target);
  });
  const auto response = client()->send(get(server().url("/a/start")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "/b/last");
  ASSERT_EQ(server().requestCount(), 3u);
  EXPECT_EQ(server().requests()[1].target, "/a/next?x=1");
}

TEST_F(ClientTest, ManyClientsAtOnce) {
  startServer([](const demoserver::Request& r) { return Response::text(200, r.path); });
  std::vector<std::thread> tasks;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      auto c = client();
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        const auto response = c->send(*http::Request::create(server().url(path)));
        if (response && response->body == path) ++good;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(ClientTest, DirectClientIgnoresProxyEnvironment) {
  startServer([](const demoserver::Request&) { return Response::text(200, "direct"); });
  const ClosedPort deadProxy;
  const std::string proxy = deadProxy.url();
  const ScopedEnv env{{"https_proxy", proxy.c_str()},
                      {"HTTPS_PROXY", proxy.c_str()},
                      {"all_proxy", proxy.c_str()},
                      {"ALL_PROXY", proxy.c_str()}};
  const auto response = client()->send(get(server().url("/")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "direct");
}

TEST_F(ClientTest, RedirectBodyIsDrainedAndItsConnectionServesTheNextHop) {
  // "/old?size=N" redirects with a body of N bytes. One of up to 64 KiB is
  // read and dropped; a longer one is not read, and its connection goes.
  startServer([](const demoserver::Request& r) {
    if (r.path == "/old") {
      Response moved = Response::redirect(301, "/new");
      moved.body = std::string(std::stoul(r.queryParam("size")), 'm');
      return moved;
    }
    return Response::text(200, "new");
  });
  struct Case {
    size_t size;
    size_t connections;
  };
  for (const Case c : {Case{25, 1}, Case{64u << 10, 1}, Case{(64u << 10) + 1, 2}}) {
    SCOPED_TRACE(c.size);
    const size_t requestsBefore = server().requestCount();
    const size_t connectionsBefore = server().connectionCount();
    const auto response = client()->send(get(server().url("/old?size=" + std::to_string(c.size))));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "new");
    EXPECT_EQ(server().requestCount() - requestsBefore, 2u);
    EXPECT_EQ(server().connectionCount() - connectionsBefore, c.connections);
  }
}

// The client against servers that misbehave on purpose, with a short limit:
// whatever the server does, the exchange ends within the limit and holds no
// more than the body bound.
TEST(HostileServerTest, EveryExchangeEndsWithinItsLimit) {
  using testsupport::Hostility;
  enum Result { noResponse, bodyError, whole };
  struct Case {
    Hostility mode;
    Result result;
    const char* says;      // part of the error's text
    bool asProxy = false;  // plain TCP, asked for a CONNECT tunnel
  };
  const Case cases[] = {
      {Hostility::silentTls, noResponse, "time limit"},
      {Hostility::trickleHead, noResponse, "time limit"},
      {Hostility::trickleBody, bodyError, "time limit"},
      {Hostility::continueFlood, noResponse, "time limit"},
      {Hostility::hugeHead, noResponse, "response head too large"},
      {Hostility::chunkOverflow, bodyError, "body exceeds the limit of 65536 bytes"},
      {Hostility::bigBody, bodyError, "body exceeds the limit of 65536 bytes"},
      {Hostility::conflictingContentLength, noResponse, "conflicting Content-Length"},
      {Hostility::closeDelimitedNotify, whole, ""},
      {Hostility::closeDelimitedBare, whole, ""},
      {Hostility::http09, noResponse, "no HTTP status line"},
      {Hostility::unwantedBody, whole, ""},  // a 500 whose body is not read
      {Hostility::hugeHead, noResponse, "proxy answered CONNECT with an oversized head", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(testsupport::hostilityName(c.mode)));
    testsupport::HostileOptions options;
    options.pace = 50ms;
    options.floodFor = 10s;
    options.tls = !c.asProxy;
    testsupport::HostileServer server(c.mode, options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string at = "127.0.0.1:" + std::to_string(server.port());
    auto request = get(c.asProxy ? "https://printers.invalid:9164/url" : "https://" + at + "/url");
    request.bodyLimit = [](int status) -> size_t { return status == 200 ? 64u << 10 : 0; };

    const auto started = std::chrono::steady_clock::now();
    const auto response = client(500ms, c.asProxy ? "http://" + at : "")->send(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    switch (c.result) {
      case noResponse:
        ASSERT_FALSE(response);
        EXPECT_NE(response.error().text().find(c.says), std::string::npos)
            << response.error().text();
        break;
      case bodyError:
        ASSERT_TRUE(response) << response.error().text();
        ASSERT_TRUE(response->bodyError);
        EXPECT_NE(response->bodyError->text().find(c.says), std::string::npos)
            << response->bodyError->text();
        EXPECT_LE(response->body.size(), 64u << 10);
        break;
      case whole:
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_FALSE(response->bodyError) << response->bodyError->text();
        EXPECT_EQ(response->body, response->statusCode == 200 ? options.body : "");
        break;
    }
    server.stop();
  }
}

// Each way a request can end without a response, met for real: the kind a
// caller reads, directly and through an error that wraps it, whatever the
// text says. In a namespace of the test's own, so that the lookup of a name
// under ".invalid" cannot leave the machine.
TEST(ClientFailureKind, TellsHowARequestFailed) {
  using http::FailureKind;
  using testsupport::Hostility;
  testsupport::NetnsScope netns;
  if (!netns.ok()) GTEST_SKIP() << netns.skipReason();

  const ClosedPort closed;
  auto plainHostile = [](Hostility mode) {
    testsupport::HostileOptions options;
    options.tls = false;
    return std::make_unique<testsupport::HostileServer>(mode, options);
  };
  const auto silent = plainHostile(Hostility::silentTcp);  // accepts, never a word
  const auto noStatus = plainHostile(Hostility::http09);   // answers without a status line
  testsupport::PlainHttpServer plain(
      [](const std::string&) { return testsupport::PlainHttpServer::Reply{}; });
  std::string error;
  ASSERT_TRUE(silent->start(&error)) << error;
  ASSERT_TRUE(noStatus->start(&error)) << error;
  ASSERT_TRUE(plain.start(&error)) << error;
  const std::string silentAt = "127.0.0.1:" + std::to_string(silent->port());
  const std::string noStatusAt = "127.0.0.1:" + std::to_string(noStatus->port());
  // Plain HTTP spoken where TLS is expected: it waits a second for a
  // request head, gets a ClientHello, and hangs up.
  std::string plainHttps = plain.url("/");
  plainHttps.replace(0, 4, "https");

  struct Case {
    const char* what;
    std::string url;
    std::string proxy;
    FailureKind kind;
    std::chrono::milliseconds limit = 2s;
  };
  const Case cases[] = {
      {"name not found", "http://printers.invalid:9164/", "", FailureKind::nameNotFound},
      {"refused", closed.url() + "/", "", FailureKind::refused},
      {"no answer", "http://" + silentAt + "/", "", FailureKind::timedOut, 300ms},
      {"no answer to the ClientHello", "https://" + silentAt + "/", "", FailureKind::timedOut,
       300ms},
      {"no TLS", plainHttps, "", FailureKind::tls},
      {"no status line", "http://" + noStatusAt + "/", "", FailureKind::other},
      {"proxy name not found", "https://printers.invalid:9164/", "http://proxy.invalid:3128",
       FailureKind::nameNotFound},
      {"proxy refused", "https://printers.invalid:9164/", closed.url(), FailureKind::refused},
      {"proxy silent", "https://printers.invalid:9164/", "http://" + silentAt,
       FailureKind::timedOut, 300ms},
      {"proxy without status line", "https://printers.invalid:9164/", "http://" + noStatusAt,
       FailureKind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = client(c.limit, c.proxy)->send(get(c.url));
    ASSERT_FALSE(response);
    EXPECT_EQ(http::failureKind(response.error()), c.kind) << response.error().text();
    const auto wrapped = util::Error::Wrap("listing printers", response.error());
    EXPECT_EQ(http::failureKind(wrapped), c.kind);
    EXPECT_EQ(wrapped.text(), "listing printers: " + response.error().text());
  }
  EXPECT_EQ(http::failureKind(util::Error::New("time limit of 2000 ms exceeded")),
            FailureKind::other);  // a kind is never read from a text
}

class ProxiedClientTest : public ClientTest {
 protected:
  void SetUp() override {
    if (!testsupport::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  }
};

TEST_F(ProxiedClientTest, CrossesTheProxyAsATunnelWithNoBypass) {
  startServer([](const demoserver::Request&) { return Response::text(200, "via proxy"); });
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  // A bypass list in the environment must not let the request go around.
  const ScopedEnv env{{"no_proxy", "*"}, {"NO_PROXY", "*"}};

  auto c = client(5s, proxy.url());
  auto request = get(server().url("/printers"));
  request.setBasicAuth("alice", "s3cret");
  const auto response = c->send(request);

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(response->status, "200 OK");
  EXPECT_TRUE(proxy.sawConnectTo(server().hostPort())) << proxy.log();
  // Inside the tunnel the server sees the request itself, credentials included.
  ASSERT_EQ(server().requestCount(), 1u);
  EXPECT_EQ(server().requests()[0].target, "/printers");
  EXPECT_EQ(server().requests()[0].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(ProxiedClientTest, SendsTheProxyCredentialsOfItsAddress) {
  startServer([](const demoserver::Request&) { return Response::text(200, "let through"); });
  testsupport::Tinyproxy proxy({.basicAuth = "bob pa-ss"});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string withCredentials =
      "http://bob:pa%2Dss@127.0.0.1:" + std::to_string(proxy.port());

  const auto response = client(5s, withCredentials)->send(get(server().url("/")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "let through");
  // Without them the proxy answers 407 and no tunnel opens.
  EXPECT_FALSE(client(5s, proxy.url())->send(get(server().url("/"))));
  EXPECT_EQ(server().requestCount(), 1u);
}

TEST_F(ProxiedClientTest, RefusedTunnelIsAFailureWithoutResponse) {
  startServer([](const demoserver::Request&) { return Response::text(200, "unreachable"); });
  testsupport::Tinyproxy proxy({.refuseTunnels = true});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;

  const auto response = client(5s, proxy.url())->send(get(server().url("/")));
  EXPECT_FALSE(response);
  EXPECT_EQ(server().requestCount(), 0u);
}

TEST_F(ProxiedClientTest, UnreachableProxyIsAFailure) {
  startServer([](const demoserver::Request&) { return Response::text(200, "unreachable"); });
  const ClosedPort deadProxy;
  EXPECT_FALSE(client(5s, deadProxy.url())->send(get(server().url("/"))));
  EXPECT_EQ(server().requestCount(), 0u);
}

}  // namespace
