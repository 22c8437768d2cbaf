// The user's proxy auto-configuration script on Linux: fetched from a file,
// a plain-HTTP server and the HTTPS test server, then run in its worker for
// the check URL, once for a run however many ask.
#include "osutils/pac_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "demo-print-server/https_server.h"
#include "osutils/proxy.h"
#include "proxy_script/answer.h"
#include "support/netns.h"
#include "support/plain_http_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PlainHttpServer;
using testsupport::TempDir;

// Follows a proxy script from its URL to the answer it gives. fetchProxyScript is tested alone
// against files and local servers; ProxyScript is then tested as a whole, fetching the script,
// running it in a worker process and answering findProxyForURL. The servers' request counts and
// workerPid show how often the work was really done, and several tests ask from many threads at
// once. The deadline made here is a point in time and not a duration, so each fetch takes a fresh
// one.
auto soon() { return std::chrono::steady_clock::now() + 5s; }

TEST(FetchProxyScript, FromAFile) {
  TempDir dir;
  testsupport::writeFile(dir.file("proxy script.pac"), "function FindProxyForURL() {}");
  // The file's name has a space, so the URL works only if %20 is decoded. The second form shows
  // that the scheme may be in capitals and that "localhost" means this machine, just as the empty
  // host does.
  for (const std::string& url : {"file://" + dir.file("proxy%20script.pac"),
                                 "FILE://localhost" + dir.file("proxy%20script.pac")}) {
    const auto text = osutils::fetchProxyScript(url, soon());
    ASSERT_TRUE(text) << url << ": " << text.error().text();
    EXPECT_EQ(*text, "function FindProxyForURL() {}");
  }

  // Twice the limit of 1000 passed in the failing cases, while the fetches above run with the
  // default limit.
  testsupport::writeFile(dir.file("big.pac"), std::string(2000, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string url;
    const char* error;
  };
  // The URL with another host points at a file that exists and is too large, yet the error must be
  // about the host: it is refused before the file is looked at.
  const Case failures[] = {
      {"file://" + dir.file("missing.pac"), "No such file or directory"},
      {"file://" + dir.path(), "is not a regular file"},
      {"file://" + dir.file("fifo"), "is not a regular file"},  // never blocks on it
      {"file://" + dir.file("big.pac"), "is larger than 1000 bytes"},
      {"file://otherhost" + dir.file("big.pac"), "a file URL of another host"},
      {"ftp://wpad/proxy.pac", "unsupported scheme"},
      {"", "unsupported scheme"},
  };
  for (const auto& c : failures) {
    const auto text = osutils::fetchProxyScript(c.url, soon(), 1000);
    ASSERT_FALSE(text) << c.url;
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason may
    // then stand anywhere after it.
    EXPECT_EQ(text.error().text().rfind("cannot fetch the proxy auto-configuration script", 0), 0u);
    EXPECT_NE(text.error().text().find(c.error), std::string::npos) << text.error().text();
  }
}

TEST(FetchProxyScript, OverHttpAndHttps) {
  PlainHttpServer plain([](const std::string& path) -> PlainHttpServer::Reply {
    if (path == "/proxy.pac") return {200, "function FindProxyForURL() {}"};
    if (path == "/big.pac") return {200, std::string(2000, 'x')};
    return {404, "no"};
  });
  std::string error;
  ASSERT_TRUE(plain.start(&error)) << error;
  // Answers every path alike, so the fetch over HTTPS is about the connection and not the path.
  demoserver::HttpsServer secure([](const demoserver::Request&) {
    return demoserver::Response::text(200, "function FindProxyForURL() { return 'DIRECT'; }");
  });
  ASSERT_TRUE(secure.start(&error)) << error;

  auto text = osutils::fetchProxyScript(plain.url("/proxy.pac"), soon(), 1000);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "function FindProxyForURL() {}");
  // A self-signed certificate is no obstacle.
  text = osutils::fetchProxyScript(secure.url("/wpad.dat"), soon(), 1000);
  ASSERT_TRUE(text) << text.error().text();

  text = osutils::fetchProxyScript(plain.url("/missing.pac"), soon(), 1000);
  ASSERT_FALSE(text);
  // The reply has a body, "no", but a status of 404 must make the fetch fail instead of passing
  // that body on as a script.
  EXPECT_NE(text.error().text().find(R"(the server answered "404 Not Found")"), std::string::npos)
      << text.error().text();
  text = osutils::fetchProxyScript(plain.url("/big.pac"), soon(), 1000);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text().find("exceeds the limit of 1000 bytes"), std::string::npos)
      << text.error().text();
}

osutils::ProxyScript::Settings withTheBuiltWorker() {
  osutils::ProxyScript::Settings settings;
  // PD_PAC_WORKER is a macro the build has to define. It makes these tests start the worker from
  // the same build.
  settings.workerProgram = PD_PAC_WORKER;
  return settings;
}

// The check URL's question, as the proxy detection asks it.
util::Expected<std::string> askForTheCheckURL(osutils::ProxyScript& script,
                                              const osutils::scriptAlert& alert = nullptr) {
  // An error is handed on as it is. Otherwise the answer is rewritten as a proxy list, where
  // DIRECT becomes an empty entry: "PROXY p.lan:3128; SOCKS s.lan:1080; DIRECT" turns into
  // "p.lan:3128;socks=s.lan:1080;" with a closing semicolon, and DIRECT alone into "".
  auto answer = script.findProxyForURL(osutils::checkURL, "www.example.com", alert);
  if (!answer) return answer;
  return proxy_script::proxyListFromAnswer(*answer);
}

TEST(ProxyScript, RunsTheScriptForTheCheckURL) {
  TempDir dir;
  struct Case {
    const char* script;
    const char* list;
  };
  const Case cases[] = {
      {"function FindProxyForURL(url, host) {"
       "  return url == 'https://www.example.com/' && host == 'www.example.com'"
       "      ? 'PROXY p.lan:3128; SOCKS s.lan:1080; DIRECT' : 'DIRECT'; }",
       "p.lan:3128;socks=s.lan:1080;"},
      {"function FindProxyForURL(url, host) { return 'DIRECT'; }", ""},
      {"function FindProxyForURL(url, host) {"
       "  return isInNet(myIpAddress(), '0.0.0.0', '0.0.0.0') && !isPlainHostName(host)"
       "      ? 'PROXY other:1' : 'DIRECT'; }",
       "other:1"},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir.file("p.pac"), c.script);
    // A new object for each case, made after the file is rewritten, because one object fetches its
    // script a single time.
    osutils::ProxyScript script("file://" + dir.file("p.pac"), withTheBuiltWorker());
    const auto list = askForTheCheckURL(script);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(*list, c.list) << c.script;
  }

  std::vector<std::string> alerts;
  testsupport::writeFile(dir.file("p.pac"),
                         "function FindProxyForURL(url, host) { alert('asked for ' + host);"
                         "  throw new Error('no proxy for you'); }");
  osutils::ProxyScript throwing("file://" + dir.file("p.pac"), withTheBuiltWorker());
  // The message comes as a string_view, so it is copied into a string to be kept beyond the
  // callback.
  const auto failed =
      askForTheCheckURL(throwing, [&](std::string_view message) { alerts.emplace_back(message); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            R"(the proxy auto-configuration script failed: "Error: no proxy for you")");
  // The alert was delivered although the script threw right after it, so a failing run still
  // reports what it said.
  EXPECT_EQ(alerts, std::vector<std::string>{"asked for www.example.com"});

  osutils::ProxyScript missing("file://" + dir.file("none.pac"), withTheBuiltWorker());
  const auto notFetched = askForTheCheckURL(missing);
  ASSERT_FALSE(notFetched);
  EXPECT_NE(notFetched.error().text().find("cannot fetch"), std::string::npos);
}

// A script that resolves a ".local" name reaches the run's multicast DNS
// lookup, as the clients do.
TEST(ProxyScript, LocalNamesAreLookedUpThroughTheQuestionsLookup) {
  TempDir dir;
  testsupport::writeFile(dir.file("p.pac"),
                         "function FindProxyForURL(url, host) {"
                         "  var a = dnsResolve('proxy.local'); return a ? 'PROXY ' + a + ':3128' : "
                         "'DIRECT'; }");
  osutils::ProxyScript script("file://" + dir.file("p.pac"), withTheBuiltWorker());
  std::vector<std::string> asked;
  // Notes the name and answers with a fixed address, so the test sends nothing to the network and
  // needs no multicast responder.
  const http::MulticastDnsLookup heard = [&](std::string_view name, auto, bool) {
    asked.emplace_back(name);
    return util::Expected<std::vector<netif::IpAddress>>(
        std::vector<netif::IpAddress>{netif::IpAddress::v4({192, 0, 2, 7})});
  };
  auto answer = script.findProxyForURL(osutils::checkURL, "www.example.com", nullptr, heard);
  ASSERT_TRUE(answer) << answer.error().text();
  // This is the script's raw answer, as findProxyForURL is called directly here. The address from
  // the lookup has gone back into the script and come out as part of its string.
  EXPECT_EQ(*answer, "PROXY 192.0.2.7:3128");
  EXPECT_EQ(asked, std::vector<std::string>({"proxy.local"}));
}

// Many tasks asking at once, as a discovery run's candidates do.
std::vector<util::Expected<std::string>> askAtOnce(osutils::ProxyScript& script, int tasks) {
  // All slots exist before the first thread starts, and each thread writes only its own, so no
  // lock is needed. The index is captured by value because the loop changes it while the threads
  // run.
  std::vector<util::Expected<std::string>> answers(tasks, std::string());
  std::vector<std::thread> threads;
  for (int i = 0; i < tasks; ++i)
    threads.emplace_back([&, i] { answers[i] = askForTheCheckURL(script); });
  // The threads refer to this function's locals, so they must be finished before it returns.
  for (auto& t : threads) t.join();
  return answers;
}

TEST(ProxyScript, FetchedOnceAndAskedByManyAtOnce) {
  PlainHttpServer server([](const std::string& path) -> PlainHttpServer::Reply {
    if (path == "/proxy.pac")
      return {200,
              "var n = 0; function FindProxyForURL(url, host) {"
              "  n++; return dnsDomainIs(host, '.example.com') ? 'PROXY p.lan:3128' : 'DIRECT'; }"};
    return {404, "gone"};
  });
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  osutils::ProxyScript script(server.url("/proxy.pac"), withTheBuiltWorker());
  for (const auto& answer : askAtOnce(script, 32)) {
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "p.lan:3128");
  }
  // Thirty-two questions caused one request: those that came during the fetch shared its result.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_NE(script.workerPid(), 0);

  // A fetch that failed fails them all, fetched once too.
  osutils::ProxyScript missing(server.url("/missing.pac"), withTheBuiltWorker());
  for (const auto& answer : askAtOnce(missing, 32)) {
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text().find("the server answered \"404 Not Found\""),
              std::string::npos)
        << answer.error().text();
  }
  // The count runs on from the first script: one request for that and one for the missing file, so
  // the failure was kept and not tried again for each task.
  EXPECT_EQ(server.requestCount(), 2u);
  // There was no script to run, so no worker was started and the pid is still 0.
  EXPECT_EQ(missing.workerPid(), 0);
}

TEST(ProxyScript, QuestionsWaitingForTheirTurnKeepTheirDeadlines) {
  // The first question holds the worker far past its deadline, in a name
  // lookup that does not keep to it; every task waiting for its turn gives
  // up at its own deadline all the same.
  TempDir dir;
  // isResolvable makes the worker ask for a host lookup, which ends up in the lookupHost set
  // below.
  testsupport::writeFile(dir.file("lookup.pac"),
                         "function FindProxyForURL(u, h) {"
                         "  return isResolvable('slow.example') ? 'DIRECT' : 'PROXY p:1'; }");
  auto settings = withTheBuiltWorker();
  // Much shorter than the lookup's two seconds, so a task that waited for the lookup stands out
  // clearly from one that gave up in time.
  settings.runTime = 300ms;
  settings.host.lookupHost =
      [](std::string_view,
         std::chrono::steady_clock::time_point) -> util::Expected<std::vector<std::string>> {
    std::this_thread::sleep_for(2s);
    return util::fail(util::Error::New("too late"));
  };
  osutils::ProxyScript script("file://" + dir.file("lookup.pac"), settings);
  constexpr int kTasks = 6;
  std::vector<std::chrono::steady_clock::duration> took(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = askForTheCheckURL(script);
      took[i] = std::chrono::steady_clock::now() - start;
      // Being cut off by the deadline is fine, and so is the PROXY answer. DIRECT would mean that
      // the name had resolved, which this lookup never reports.
      EXPECT_FALSE(answer && *answer == "DIRECT");
    });
  }
  for (auto& t : threads) t.join();
  // One task sat in the lookup; the others were done at their deadlines.
  std::sort(took.begin(), took.end());
  // After sorting, index 4 of 0 to 5 is the second longest time. The longest is left out because
  // that task may sit through the whole lookup. The bound of one second leaves room above the 300
  // ms deadline yet stays well below the two seconds the others would need if they waited behind
  // it.
  EXPECT_LT(took[kTasks - 2], 1s);
}

TEST(HostAddresses, NeitherLoopbackNorLinkLocal) {
  // A namespace whose lo holds 127.0.0.1 and ::1 and whose veth pair holds
  // link-local addresses; one end gets an address of each family.
  testsupport::NetnsScope ns;
  // Making a network namespace is not possible on every system, so the test is skipped there and
  // does not fail.
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  std::string error;
  ASSERT_TRUE(testsupport::NetnsScope::ip({"addr", "add", "192.0.2.7/24", "dev", "pdv0"}, &error))
      << error;
  // "nodad" turns off duplicate address detection. Without it the new IPv6 address would be
  // tentative at first, and the check that follows at once could miss it.
  ASSERT_TRUE(testsupport::NetnsScope::ip(
      {"-6", "addr", "add", "2001:db8::7/64", "dev", "pdv0", "nodad"}, &error))
      << error;
  // Exactly these two, IPv4 first: the loopback and link-local addresses are present in the
  // namespace but must be filtered out.
  EXPECT_EQ(osutils::hostAddresses(), (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
}

}  // namespace
