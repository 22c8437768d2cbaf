// Asking one server for its printers: against the real HTTPS test server on
// loopback through the real client, with a real tinyproxy for the proxied
// client, and in a network namespace of the test's own for the addresses
// the request carries.
#include "printer_request/printer_list.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_factory/client_factory.h"
#include "demo-print-server/https_server.h"
#include "netif/local_addresses.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/test_environment.h"
#include "support/tinyproxy.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using demoserver::HttpsServer;
using testsupport::LogCapture;

// Well below the 10s waits used in this file, so an exchange that hangs reaches its own limit
// before those waits give up.
constexpr auto kClientTimeout = 3s;

// Polls every 5ms on the steady clock, so a change of the wall clock does not matter. The deadline
// is checked before each try, so a limit of zero returns nullopt without looking at the queue.
std::optional<PrinterList> takeWithin(PrinterQueue& queue, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto list = queue.tryTake()) return list;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// An environment whose direct client is a real one and whose proxied one
// goes through `proxy` (none when empty), counting the calls. The
// destructor waits until every client it made has been destroyed, so no
// request task is still tearing down its connection when the test ends.
class ClientBindings {
 public:
  explicit ClientBindings(std::string proxy = "") {
    // env has its default initialiser and is therefore set before this body runs, although it is
    // declared further down. The callables capture this, so they must not be called once the
    // bindings are gone.
    env->httpClientWithoutProxy = [this] {
      ++direct;
      return track(http::makeClient({kClientTimeout, "", 10}));
    };
    env->httpClientWithProxy = [this, proxy]() -> std::pair<ClientPtr, bool> {
      // Counts the lookups, including those that find no proxy.
      ++proxied;
      if (proxy.empty()) return {nullptr, false};
      return {track(http::makeClient({kClientTimeout, proxy, 10})), true};
    };
  }
  ~ClientBindings() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The wait is bounded: a client that is never let go becomes a test failure below, not a hang.
    while (*released < made && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(*released, made) << "request tasks still hold their clients";
    // The task's thread itself ends just after it lets go of the client.
    std::this_thread::sleep_for(20ms);
  }
  std::atomic<int> direct{0};
  std::atomic<int> proxied{0};
  std::shared_ptr<Environment> env = testsupport::testEnvironment();

 private:
  ClientPtr track(std::unique_ptr<http::Client> client) {
    ++made;
    // Ownership moves into a shared pointer whose deleter counts only after the delete, so a
    // counted client has closed down completely. The deleter holds its own reference to the
    // counter, which stays valid even if a client outlives these bindings.
    return ClientPtr(client.release(), [released = released](http::Client* c) {
      delete c;
      ++*released;
    });
  }
  std::atomic<int> made{0};
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
};

std::unique_ptr<HttpsServer> startServer(demoserver::Handler handler) {
  auto server = std::make_unique<HttpsServer>(std::move(handler));
  std::string error;
  // ADD_FAILURE because ASSERT macros cannot be used in a function that returns a value. The test
  // is marked as failed but runs on with the server object.
  if (!server->start(&error)) ADD_FAILURE() << "test server: " << error;
  return server;
}

demoserver::Handler answer(int status, std::string body) {
  // Captures by copy, so the handler stays valid after this function returns. Every request gets
  // the same answer, whatever its path.
  return [=](const demoserver::Request&) { return demoserver::Response::json(status, body); };
}

// One exchange as a request task makes it: the printer-list request for
// `url` through a direct client with the given time limit.
util::Expected<PrinterList> askOnce(const std::string& url,
                                    std::chrono::milliseconds timeout = kClientTimeout) {
  auto request = http::Request::create(url);
  if (!request) return util::fail(request.error());
  // The temporary client lives until the end of this statement, so it is still there for the whole
  // exchange.
  return sendPrinterListRequest(*http::makeClient({timeout, "", 10}), *request);
}

// What a getListFromServer test starts from: a server answering `handler`,
// the client bindings (proxied through `proxy` when set) and a queue of one.
struct OneServerRequest {
  explicit OneServerRequest(demoserver::Handler handler, std::string proxy = "")
      : server(startServer(std::move(handler))), bindings(std::move(proxy)) {}

  // Asks the server for its printers, as a candidate's task does.
  util::Status ask(FirstExchange first = FirstExchange::ownTask) {
    // The status does not tell how the exchange went: one that fails after it was started still
    // gives success here. Lists arrive only through the queue.
    return getListFromServer(*bindings.env, server->hostPort(), queue, first);
  }

  // The order of these members matters. The server is built first and destroyed after the
  // bindings, whose destructor waits for running requests, so those still have a server to talk
  // to.
  std::unique_ptr<HttpsServer> server;
  ClientBindings bindings;
  // Room for one list, so a single exchange can deliver without anybody taking from the queue.
  // Tests with more lists must take them or replace the queue before asking.
  std::shared_ptr<PrinterQueue> queue = std::make_shared<PrinterQueue>(1);
};

// Missing fields show as empty parts: a printer with only a name becomes "B||host:port".
std::vector<std::string> entriesOf(const PrinterList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name + "|" + p->Description + "|" + p->server);
  return out;
}

TEST(GetClients, ProxiedClientOnlyWhenFound) {
  for (const bool found : {false, true}) {
    LogCapture log;
    auto env = testsupport::testEnvironment();
    env->httpClientWithProxy = [found]() -> std::pair<ClientPtr, bool> {
      return {found ? ClientPtr(http::makeClient({})) : nullptr, found};
    };
    const auto clients = getClients(*env);
    ASSERT_EQ(clients.size(), found ? 2u : 1u);
    for (const auto& c : clients) EXPECT_NE(c, nullptr);
    // The complete log is compared, so finding no proxy must not write any line.
    EXPECT_EQ(log.messages(), found
                                  ? std::vector<std::string>{"SUPPORT: proxy found: adding client"}
                                  : std::vector<std::string>{});
  }
}

// What one exchange with a server answering `status` and `body` gives.
TEST(SendPrinterListRequest, StatusAndBodyTable) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> printers;  // "name|description|server"; empty: fails
    std::string error;                  // "@" stands for the server's host:port
  };
  // Only status 200 is accepted: 201 and 404 fail although their bodies hold a valid list. Keys
  // match in any case ("NAME") and unknown ones are ignored. One bad element fails the whole list,
  // and elements are counted from 0, so the second is "element 1". Bytes are counted from 0 too:
  // the list takes bytes 0 to 13, the space is 14 and the stray x is 15.
  const std::vector<Case> cases = {
      {200, R"([{"name":"A","description":"d","extra":1},{"NAME":"B"}])", {"A|d|@", "B||@"}, ""},
      {201,
       R"([{"name":"A"}])",
       {},
       "got non ok status trying to get printers from server \"@\", status: 201 Created"},
      {204,
       "",
       {},
       "got non ok status trying to get printers from server \"@\", status: 204 No Content"},
      {404,
       R"([{"name":"A"}])",
       {},
       "got non ok status trying to get printers from server \"@\", status: 404 Not Found"},
      {200, "[]", {}, "got response from server with empty list"},
      {200, "null", {}, "got response from server with empty list"},
      {200,
       R"([{"name":"A"},{"name":1}])",
       {},
       "Failed to parse printer list result: element 1: \"name\" is a number, not text"},
      {200,
       R"({"name":"A"})",
       {},
       "Failed to parse printer list result: the body is an object, not a list of printers"},
      {200,
       R"([{"name":"A"}] x)",
       {},
       "Failed to parse printer list result: syntax error at byte 15: expected the end of the "
       "body, found 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto server = startServer(answer(c.status, c.body));
    const std::string host = server->hostPort();
    auto got = askOnce(server->url("/printers"));
    if (c.printers.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      // The server's port is known only once it runs, so the placeholder is filled in here.
      if (const auto at = want.find('@'); at != want.npos) want.replace(at, 1, host);
      // Compared as a prefix, so the message may go on after the expected text.
      EXPECT_EQ(got.error().text().substr(0, want.size()), want) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> want = c.printers;
    // Each expected entry must contain "@"; without one, replace() would throw.
    for (auto& w : want) w.replace(w.find('@'), 1, host);
    EXPECT_EQ(entriesOf(*got), want);
  }
}

TEST(SendPrinterListRequest, LogLinesOfASuccess) {
  auto server = startServer(answer(200, R"([{"name":"Lab \"2\"","description":"x"}])"));
  const std::string host = server->hostPort();
  LogCapture log;
  auto got = askOnce(server->url("/printers"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> support;
  for (const auto& m : log.messages()) {
    // Keeps the lines that start with this prefix, so messages of other levels can change without
    // breaking the test.
    if (m.rfind("SUPPORT: ", 0) == 0) support.push_back(m);
  }
  // The body is logged quoted, with its quotes and backslashes escaped again: \" in the JSON
  // appears as \\\" in the log. The printer line shows the decoded name and an empty server.
  EXPECT_EQ(support,
            (std::vector<std::string>{
                "SUPPORT: got response \"[{\\\"name\\\":\\\"Lab "
                "\\\\\\\"2\\\\\\\"\\\",\\\"description\\\":"
                "\\\"x\\\"}]\" from server \"" +
                    host + "\"",
                "SUPPORT: received printer {Name:Lab \"2\" Description:x server:} from server \"" +
                    host + "\"",
            }));
}

TEST(SendPrinterListRequest, PrintersCarryTheHostAfterARedirect) {
  // Declared before the redirecting server, whose handler refers to it, so that it is destroyed
  // after it.
  auto target = startServer(answer(200, R"([{"name":"A"}])"));
  auto first = startServer([&](const demoserver::Request&) {
    return demoserver::Response::redirect(302, target->url("/printers"));
  });
  auto got = askOnce(first->url("/printers"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Printers must name the host that really answered, not the one first asked.
  EXPECT_EQ(entriesOf(*got), std::vector<std::string>{"A||" + target->hostPort()});
}

TEST(SendPrinterListRequest, TransportAndBodyFailures) {
  // Nothing listens on the port of a stopped server.
  std::string closedHost;
  {
    // Leaving the block destroys the server and closes its port; the copied host:port is all that
    // remains.
    auto gone = startServer(answer(200, "[]"));
    closedHost = gone->hostPort();
  }
  auto refused = askOnce("https://" + closedHost + "/printers", 300ms);
  ASSERT_FALSE(refused.has_value());
  const std::string prefix =
      "got error trying to get printer list from server " + closedHost + ": ";
  // Only the part before the transport's own error text is compared, as that text can differ
  // between systems.
  EXPECT_EQ(refused.error().text().substr(0, prefix.size()), prefix) << refused.error().text();

  // A body cut off by the client's time limit while it is still arriving.
  auto slow = startServer([](const demoserver::Request&) {
    auto r = demoserver::Response::json(200, R"([{"name":"A"},{"name":"B"},{"name":"C"}])");
    // The body has 40 bytes, so at one byte every 50ms it needs about 2s, far beyond the 300ms
    // limit below. The headers are in by then, which is why the error can name the status.
    r.trickleBytes = 1;
    r.trickleInterval = 50ms;
    return r;
  });
  auto cut = askOnce(slow->url("/printers"), 300ms);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(
      cut.error().text().find("failed to read response body from {Status:200 OK StatusCode:200"),
      std::string::npos)
      << cut.error().text();
}

TEST(ParsePrinterListResponse, UnreadableBody) {
  http::Response response;
  response.statusCode = 200;
  response.status = "200 OK";
  response.protocol = "HTTP/1.1";
  // Nine bytes of an unfinished list, matching the ContentLength:9 in the expected text.
  response.body = "[{\"name\":";
  response.requestHost = "10.0.0.5:9164";
  // The read error must win over the broken JSON: the result reports the reset connection and not
  // a syntax error.
  response.bodyError = util::Error::New("connection reset");
  LogCapture log;
  auto got = parsePrinterListResponse(response);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "failed to read response body from {Status:200 OK StatusCode:200 Proto:HTTP/1.1 "
            "Header:map[] ContentLength:9 Host:10.0.0.5:9164}: connection reset");
  // The partial body is not logged as a response either.
  EXPECT_TRUE(log.messages().empty());
}

TEST(GetListFromServer, HostThatWouldChangeTheRequestIsRefused) {
  ClientBindings bindings;
  auto queue = std::make_shared<PrinterQueue>(1);
  // Pasted into a URL, these would change what is asked: "/other?x=" brings its own path and turns
  // the rest into a query, "a@" becomes user information, and "#frag" cuts off whatever follows.
  // An empty host and one with a space cannot form a valid address.
  for (const char* host : {"evil.example/other?x=", "a@b:1", "", "h:1#frag", "h 1"}) {
    auto result = getListFromServer(*bindings.env, host, queue);
    ASSERT_FALSE(result.has_value()) << host;
    EXPECT_EQ(result.error().text().rfind("failed to create http query: ", 0), 0u)
        << result.error().text();
  }
  // The refusal comes before any client is made, so nothing can have been sent.
  EXPECT_EQ(bindings.direct, 0);
  EXPECT_EQ(queue->size(), 0u);
}

TEST(GetListFromServer, FailedExchangeQueuesNothing) {
  // A valid list under status 201, so it is the status alone that makes the exchange fail.
  OneServerRequest r(answer(201, R"([{"name":"A"}])"));
  // The exchange is over when ask() returns: what the queue holds then is
  // all it will hold.
  r.bindings.env->startTask = testsupport::inPlaceTasks();
  // Success although the exchange fails, because the failure stays within the task.
  ASSERT_TRUE(r.ask().has_value());
  EXPECT_EQ(r.server->requestCount(), 1u);
  EXPECT_EQ(r.queue->size(), 0u);
}

TEST(GetListFromServer, OnTheCallingTaskTheFirstExchangeIsOverOnReturn) {
  OneServerRequest r(answer(200, R"([{"name":"A"}])"));
  ASSERT_TRUE(r.ask(FirstExchange::callingTask).has_value());
  // Read without waiting, since the exchange ran on this thread. The queue's single place lets it
  // put the list with nobody taking.
  EXPECT_EQ(r.queue->size(), 1u);
  EXPECT_EQ(r.server->requestCount(), 1u);
}

TEST(GetListFromServer, BothClientsDeliverAListWhenAProxyIsSet) {
  if (!testsupport::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  // Declared before the request object, so the proxy is still running while the bindings wait for
  // the proxied client to finish.
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  OneServerRequest r(answer(200, R"([{"name":"A","description":"d"}])"), proxy.url());
  // An unbuffered hand-off: each task waits until its list is taken.
  r.queue = std::make_shared<PrinterQueue>(0);
  LogCapture log;
  ASSERT_TRUE(r.ask().has_value());
  // Either client may deliver first. Both lists are equal, so the loop does not depend on the
  // order.
  for (int i = 0; i < 2; ++i) {
    auto list = takeWithin(*r.queue, 10s);
    ASSERT_TRUE(list.has_value()) << "list " << i;
    EXPECT_EQ(entriesOf(*list), std::vector<std::string>{"A|d|" + r.server->hostPort()});
  }
  EXPECT_EQ(r.queue->size(), 0u);
  // One request came directly and one through the proxy; the next check shows that the proxy
  // really opened a tunnel to this server.
  EXPECT_EQ(r.server->requestCount(), 2u);
  EXPECT_TRUE(proxy.sawConnectTo(r.server->hostPort()));
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "SUPPORT: proxy found: adding client"), 1);
  EXPECT_EQ(r.bindings.direct, 1);
  EXPECT_EQ(r.bindings.proxied, 1);
}

// The workstation's addresses, one header line each, in interface order:
// real interfaces in a namespace of the test's own.
TEST(GetListFromServer, ServerSeesOneAddressHeaderLinePerAddress) {
  // Must come before the server and the request, so that both are created inside the namespace and
  // are gone before it is left.
  testsupport::NetnsScope netns;
  if (!netns.ok()) GTEST_SKIP() << netns.skipReason();
  using testsupport::NetnsScope;
  std::string error;
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "192.168.1.10/24", "dev", "pdv0"}, &error)) << error;
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "192.168.1.11/24", "dev", "pdv0"}, &error)) << error;
  // An IPv6 address beside an IPv4 one on the same link: the expected list below leaves it out.
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "fd00::7/64", "dev", "pdv1"}, &error)) << error;
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "10.0.0.7/8", "dev", "pdv1"}, &error)) << error;
  // A link that is down does not count.
  ASSERT_TRUE(
      NetnsScope::ip({"link", "add", "pdx0", "type", "veth", "peer", "name", "pdx1"}, &error))
      << error;
  ASSERT_TRUE(NetnsScope::ip({"addr", "add", "172.16.0.1/16", "dev", "pdx0"}, &error)) << error;

  // Addresses are ordered by interface index and, within one interface, in the order they were
  // added. Which end of the pair has the lower index is not assumed, so the other order is
  // prepared as well.
  std::vector<std::string> want = {"192.168.1.10", "192.168.1.11", "10.0.0.7"};
  if (if_nametoindex("pdv1") < if_nametoindex("pdv0"))
    want = {"10.0.0.7", "192.168.1.10", "192.168.1.11"};

  // The address lookup is checked on its own first, which tells a wrong lookup from a wrongly
  // built header.
  auto nets = netif::getExternalInterfaceIPNet();
  ASSERT_TRUE(nets.has_value()) << nets.error().text();
  std::vector<std::string> got;
  for (const auto& n : *nets) got.push_back(n.ipText());
  EXPECT_EQ(got, want);

  OneServerRequest r(answer(200, R"([{"name":"A"}])"));
  ASSERT_TRUE(r.ask().has_value());
  // Once the list has arrived the server has surely seen the request; reading its record earlier
  // could find nothing.
  ASSERT_TRUE(takeWithin(*r.queue, 10s).has_value());
  const auto requests = r.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/printers");
  // The values are compared one per header line, so addresses joined into a single line would
  // fail.
  EXPECT_EQ(requests[0].headerValues("Local-Ip-Addresses"), want);
}

TEST(GetListFromServer, NoAddressNoHeader) {
  testsupport::NetnsScope netns;
  if (!netns.ok()) GTEST_SKIP() << netns.skipReason();
  // No address is added in this namespace, so the lookup has nothing to report, yet the request
  // must still go out and bring its list.
  OneServerRequest r(answer(200, R"([{"name":"A"}])"));
  ASSERT_TRUE(r.ask().has_value());
  ASSERT_TRUE(takeWithin(*r.queue, 10s).has_value());
  const auto requests = r.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header must be left out altogether, not sent with an empty value.
  EXPECT_FALSE(requests[0].hasHeader("Local-Ip-Addresses"));
}

}  // namespace
}  // namespace discovery
