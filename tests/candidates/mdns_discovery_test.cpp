#include "candidates/mdns_discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "client_factory/client_factory.h"
#include "demo-print-server/https_server.h"
#include "http/client.h"
#include "http/lookup.h"
#include "http/url.h"
#include "support/held_exchanges.h"
#include "support/log_capture.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/run_process.h"
#include "support/test_environment.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldExchanges;
using testsupport::LogCapture;
using testsupport::takeWithin;

mdns::ServiceEntry entry(const std::string& name, const std::string& host, uint16_t port,
                         std::optional<std::array<uint8_t, 4>> v4 = std::nullopt) {
  mdns::ServiceEntry e;
  e.name = name;
  e.service = "_vantrels._tcp";
  e.domain = "local";
  e.host = host;
  e.port = port;
  e.ttl = 120;
  e.addrV4 = v4;
  e.source = "192.0.2.9";
  return e;
}

// The next host text and its announcing host, waiting at most `timeout`.
std::optional<std::pair<std::string, std::string>> takeHostWithin(
    HostQueue& hosts, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto host = hosts.tryTake()) return host;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// An environment whose direct exchanges hold in `held`, with no proxy.
std::shared_ptr<Environment> heldEnvironment(HeldExchanges& held) {
  auto env = testsupport::testEnvironment();
  env->httpClientWithoutProxy = [&held] {
    return ClientPtr(std::make_shared<HeldExchanges::Client>(held));
  };
  return env;
}

TEST(ForwardMDNSHosts, KeepsUsableEntriesAsHostTexts) {
  LogCapture log;
  auto entries = std::make_shared<mdns::EntryQueue>(10);
  auto hosts = std::make_shared<HostQueue>();
  std::thread([entries, hosts] {
    forwardMDNSHosts(entries, hosts, *util::steadyClock());
  }).detach();

  auto withText = entry("Office", "h.local.", 9164, std::array<uint8_t, 4>{192, 168, 1, 20});
  withText.text = {"txtvers=1"};
  entries->put(withText);
  entries->put(entry("Lab", "lab.local.", 9165));
  auto v6only = entry("Hall", "hall.local.", 9166);
  v6only.addrV6 = std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  entries->put(v6only);
  entries->put(entry("NoSrv", "", 0));
  auto otherType = entry("Ipp", "ipp.local.", 631);
  otherType.service = "_ipp._tcp";
  entries->put(otherType);
  entries->put(entry("Last", "last.local.", 1));

  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto host = takeHostWithin(*hosts, 2000ms);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->first, "192.0.2.9");  // the announcing host's address
    got.push_back(host->second);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20:9164", "lab.local.:9165",
                                           "hall.local.:9166", "last.local.:1"}));

  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(
      messages[0],
      "DEV: Service found via mDNS, mdns::ServiceEntry{Name:\"Office\" Service:\"_vantrels._tcp\" "
      "Domain:\"local\" Host:\"h.local.\" Port:9164 Text:[]string{\"txtvers=1\"} TTL:120 "
      "AddrV4:192.168.1.20 AddrV6:<nil>}");
  EXPECT_EQ(messages[1],
            "DEV: found a good mdns record {Name:Office Service:_vantrels._tcp Domain:local "
            "Host:h.local. "
            "Port:9164 Text:[txtvers=1] TTL:120 AddrV4:192.168.1.20 AddrV6:<nil>}");
  // Dropped entries are only reported as found.
  int found = 0, good = 0;
  for (const auto& m : messages) {
    found += m.starts_with("DEV: Service found via mDNS, ");
    good += m.starts_with("DEV: found a good mdns record ");
  }
  EXPECT_EQ(found, 6);
  EXPECT_EQ(good, 4);
}

// A host text is the entry's IPv4 address when it has one, its host name
// otherwise: only then must the name be a host name.
TEST(ForwardMDNSHosts, LeavesOutHostNamesThatAreNone) {
  LogCapture log;
  auto entries = std::make_shared<mdns::EntryQueue>(10);
  auto hosts = std::make_shared<HostQueue>();
  std::thread([entries, hosts] {
    forwardMDNSHosts(entries, hosts, *util::steadyClock());
  }).detach();
  const std::string odd = mdns::DnsName{{"a/b", "local"}}.text();
  entries->put(entry("Odd", odd, 9164));
  entries->put(entry("Escaped", mdns::DnsName{{"a.b", "local"}}.text(), 9164));
  entries->put(entry("OddWithAddress", odd, 9165, std::array<uint8_t, 4>{192, 168, 1, 21}));
  entries->put(entry("Plain", "plain.local.", 9166));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto host = takeHostWithin(*hosts, 2000ms);
    ASSERT_TRUE(host.has_value());
    got.push_back(host->second);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.21:9165", "plain.local.:9166"}));
  EXPECT_EQ(hosts->size(), 0u);
  EXPECT_TRUE(log.contains(R"(DEV: mDNS host "a/b.local." is not a host name: left out)"));
  EXPECT_TRUE(log.contains(R"(DEV: mDNS host "a\\.b.local." is not a host name: left out)"));
}

TEST(MdnsHostText, NamesWithOddBytesCannotFormAnAuthority) {
  // Labels may hold any bytes; whatever they hold, the host text either is
  // a plain authority or is refused as one, never a different URL.
  for (const std::vector<std::string>& labels :
       std::vector<std::vector<std::string>>{{"a/b", "local"},
                                             {"a b", "local"},
                                             {"x@y", "local"},
                                             {"a?b", "local"},
                                             {"a#b", "local"},
                                             {"a.b", "local"},
                                             {std::string("a\x01", 2), "local"},
                                             {"a\\b", "local"}}) {
    const std::string host = mdns::DnsName{labels}.text();
    SCOPED_TRACE(host);
    EXPECT_FALSE(http::checkAuthority(mdnsHostText(entry("X", host, 9164))).has_value());
  }
  EXPECT_TRUE(http::checkAuthority(mdnsHostText(entry("X", "h.local.", 9164))).has_value());
}

// Another program holds port 5353 alone, without address reuse, on both
// families: no endpoint opens, and the run goes on without mDNS. (With no
// link able to carry multicast the browser starts and waits for one.)
TEST(FindHostsFromMDNS, LogsWhenTheBrowserCannotStart) {
  testsupport::NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  std::vector<int> holders;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    sockaddr_storage local{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(local);
      a.sin_family = AF_INET;
      a.sin_port = htons(5353);
    } else {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& a = reinterpret_cast<sockaddr_in6&>(local);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(5353);
      length = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0);
  }
  LogCapture log;
  auto hosts = std::make_shared<HostQueue>();
  findHostsFromMDNS(testsupport::testEnvironment(), hosts);
  for (const int fd : holders) ::close(fd);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "ERROR: Failed to initialize resolver: no mDNS endpoint could be opened: bind udp4 "
                "port 5353: Address already in use; bind udp6 port 5353: Address already in use"});
  EXPECT_EQ(hosts->size(), 0u);
}

// The link-local IPv6 address of `device` in the test's namespace.
std::string linkLocalOf(const std::string& device) {
  const auto r = testsupport::runProcess(
      {"/usr/sbin/ip", "-6", "-o", "addr", "show", "dev", device, "scope", "link"});
  const size_t at = r.out.find("inet6 ");
  if (at == std::string::npos) return "";
  const size_t start = at + 6;
  return r.out.substr(start, r.out.find('/', start) - start);
}

// An announced print server is found and asked for its printers: the
// responder and a real HTTPS server in the test's namespace, the whole way
// from the query to the printer list, however the responder answers.
TEST(FindHostsFromMDNS, AnnouncedServerIsAskedForItsPrinters) {
  using testsupport::DnsMessageBuilder;
  using testsupport::HeardQuery;
  using testsupport::IpFamily;
  using Section = DnsMessageBuilder::Section;
  const std::string service = testsupport::kVantrelsService;
  const std::string instance = "Office." + service;
  enum class Way {
    wholeAnnouncement,  // PTR, SRV and A in one answer
    ptrAlone,           // PTR only; SRV and A when asked about the instance
    noAddress,          // PTR and SRV; the A when asked about the host
    linkLocalOnly,      // PTR, SRV and a link-local AAAA over IPv6, no A at all
  };
  struct Case {
    const char* what;
    Way way;
    bool byName;  // the printers' server is the host's name, not its IPv4 address
  };
  const Case cases[] = {
      {"the whole announcement", Way::wholeAnnouncement, false},
      {"PTR alone, the rest when asked", Way::ptrAlone, false},
      {"no address, the A when asked", Way::noAddress, true},
      {"only a link-local IPv6 address", Way::linkLocalOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::NetnsScope ns;
    if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
    demoserver::ServerOptions options;
    options.address = "::";  // reached over IPv4 and over a link-local IPv6 address
    demoserver::HttpsServer server(
        [](const demoserver::Request&) {
          return demoserver::Response::json(200, R"([{"name":"A","description":"d"}])");
        },
        options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const uint16_t port = server.port();
    const std::string linkLocal = linkLocalOf("pdv1");
    ASSERT_FALSE(linkLocal.empty());
    // The clients look up ".local" names through the run's browser, as the
    // program's do.
    auto env = testsupport::testEnvironment();
    env->httpClientWithoutProxy = [lookup = env->runBrowser->lookup()] {
      return ClientPtr(http::makeClient({3s, "", 10, lookup}));
    };

    LogCapture log;
    testsupport::MdnsResponder responder;
    ASSERT_EQ(responder.error(), "");
    responder.answerQueries([&](const HeardQuery& q) {
      std::vector<std::vector<uint8_t>> out;
      if (q.asks(service, testsupport::kTypePTR)) {
        DnsMessageBuilder answer;
        answer.ptr(service, instance);
        if (c.way == Way::wholeAnnouncement)
          answer.srv(instance, "srv.local.", port).a("srv.local.", "127.0.0.1");
        if (c.way == Way::noAddress) answer.srv(instance, "srv.local.", port);
        if (c.way == Way::linkLocalOnly) {
          if (q.family == IpFamily::V4) return out;
          answer.srv(instance, "srv.local.", port).aaaa("srv.local.", linkLocal);
        }
        out.push_back(answer.build());
      }
      if (c.way == Way::ptrAlone && q.asks(instance, testsupport::kTypeSRV)) {
        out.push_back(DnsMessageBuilder()
                          .srv(instance, "srv.local.", port, 120, Section::Answer)
                          .a("srv.local.", "127.0.0.1")
                          .build());
      }
      if (c.way == Way::noAddress && q.family == IpFamily::V4 &&
          q.asks("srv.local.", testsupport::kTypeA)) {
        out.push_back(
            DnsMessageBuilder().a("srv.local.", "127.0.0.1", 120, Section::Answer).build());
      }
      return out;
    });
    auto hosts = std::make_shared<HostQueue>();
    auto printers = std::make_shared<PrinterQueue>(20);
    findHostsFromMDNS(env, hosts);
    std::thread([env, hosts, printers] {
      queryMDNSServers(env, hosts, printers, std::make_shared<AskedHosts>());
    }).detach();

    const auto list = takeWithin(*printers, 8000ms);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]->Name, "A");
    const std::string hostText =
        c.byName ? "srv.local.:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ((*list)[0]->server, hostText);
    EXPECT_TRUE(log.contains("DEV: mdns response channel closed"));
    EXPECT_TRUE(
        log.contains("DEV: getting printers from \"" + hostText + "\", discovered from mdns "));
    // The link-local address was reached through the interface it was heard on.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].peer.rfind("fe80:", 0) == 0, c.way == Way::linkLocalOnly)
        << requests[0].peer;

    server.stop();
    // The run's browser stays for the process's life in the program; here
    // it stops with its case.
    if (auto browser = env->runBrowser->get()) browser->stop();
  }
}

TEST(QueryMDNSServers, AtMostTheLimitOfRequestsRunAndTheOtherHostsWait) {
  HeldExchanges& direct = HeldExchanges::fresh();
  HeldExchanges& proxied = HeldExchanges::fresh();
  auto env = heldEnvironment(direct);
  env->httpClientWithProxy = [&proxied] {
    return std::pair<ClientPtr, bool>{std::make_shared<HeldExchanges::Client>(proxied), true};
  };
  auto hosts = std::make_shared<HostQueue>();
  auto printers = std::make_shared<PrinterQueue>(20);
  for (int i = 1; i <= 5; ++i)
    hosts->put("192.0.2." + std::to_string(i), "10.0.0." + std::to_string(i) + ":9164");
  std::thread([env, hosts, printers] {
    queryMDNSServers(env, hosts, printers, std::make_shared<AskedHosts>(), 2);
  }).detach();

  // Two requests, each with its direct and its proxied exchange, hold both
  // places: a host is taken only once a place is free, so none more is.
  ASSERT_TRUE(direct.waitUntil([&] { return direct.running == 2; }));
  ASSERT_TRUE(proxied.waitUntil([&] { return proxied.running == 2; }));
  EXPECT_EQ(direct.asked(), 2u);
  EXPECT_EQ(hosts->size(), 3u);

  // A request keeps its place until its proxied exchange is over too.
  direct.release();
  ASSERT_TRUE(direct.waitUntil([&] { return direct.running == 0; }));
  EXPECT_EQ(direct.asked(), 2u);
  EXPECT_EQ(hosts->size(), 3u);

  // Every host is asked in the end.
  proxied.release();
  ASSERT_TRUE(direct.waitUntil([&] { return direct.hosts.size() == 5; }));
  std::lock_guard lock(direct.mu);
  auto asked = direct.hosts;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1:9164", "10.0.0.2:9164", "10.0.0.3:9164",
                                             "10.0.0.4:9164", "10.0.0.5:9164"}));
}

TEST(QueryMDNSServers, HostsAnnouncedByOneHostTakeOnlyItsShare) {
  HeldExchanges& direct = HeldExchanges::fresh();
  auto env = heldEnvironment(direct);
  auto hosts = std::make_shared<HostQueue>();
  auto printers = std::make_shared<PrinterQueue>(20);
  // One host announces ten servers that never answer: eight wait (its
  // oldest two are dropped), four are asked and hang.
  std::vector<std::string> dropped;
  for (int i = 1; i <= 10; ++i) {
    for (auto& d : hosts->put("192.0.2.66", "10.66.0." + std::to_string(i) + ":9164"))
      dropped.push_back(d);
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"10.66.0.1:9164", "10.66.0.2:9164"}));
  std::thread([env, hosts, printers] {
    queryMDNSServers(env, hosts, printers, std::make_shared<AskedHosts>());
  }).detach();
  // Its share of places held, none more of its servers is taken.
  ASSERT_TRUE(direct.waitUntil([&] { return direct.running == 4; }));
  EXPECT_EQ(direct.asked(), kMaxMDNSRequestsPerSource);
  EXPECT_EQ(hosts->size(), 8u - kMaxMDNSRequestsPerSource);

  // A server announced by another host is asked at once.
  hosts->put("192.0.2.7", "10.7.0.1:9164");
  EXPECT_TRUE(direct.waitUntil([&] {
    return std::find(direct.hosts.begin(), direct.hosts.end(), "10.7.0.1:9164") !=
           direct.hosts.end();
  }));
  // When the first host's requests end, its waiting servers are asked.
  direct.release();
  EXPECT_TRUE(direct.waitUntil([&] { return direct.hosts.size() == 9; }));
}

// However often a server is announced, under whatever names, and whatever
// one host floods the queue with, it is asked once in a run.
TEST(QueryMDNSServers, EachHostTextIsAskedOnceInARun) {
  HeldExchanges& direct = HeldExchanges::fresh();
  direct.release();  // every exchange fails at once
  auto env = heldEnvironment(direct);
  LogCapture log;
  auto hosts = std::make_shared<HostQueue>();
  auto printers = std::make_shared<PrinterQueue>(20);
  std::thread([env, hosts, printers] {
    queryMDNSServers(env, hosts, printers, std::make_shared<AskedHosts>());
  }).detach();

  hosts->put("192.0.2.7", "10.7.0.1:9164");
  ASSERT_TRUE(direct.waitUntil([&] { return direct.hosts.size() == 1; }));
  // Announced again, and by another host as well, between floods of new
  // servers from a third host that outnumber what the run remembers.
  int flooded = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kMaxHostsRemembered / 8 + 1; ++i) {
      for (int j = 0; j < 8; ++j, ++flooded) {
        hosts->put("192.0.2.66", "10.66." + std::to_string(flooded / 250) + "." +
                                     std::to_string(flooded % 250) + ":9164");
      }
      ASSERT_TRUE(direct.waitUntil([&] { return direct.hosts.size() >= 1u + flooded; }));
    }
    hosts->put("192.0.2.7", "10.7.0.1:9164");
    hosts->put("192.0.2.8", "10.7.0.1:9164");
  }
  hosts->put("192.0.2.9", "10.9.0.1:9164");
  ASSERT_TRUE(direct.waitUntil([&] {
    return std::find(direct.hosts.begin(), direct.hosts.end(), "10.9.0.1:9164") !=
           direct.hosts.end();
  }));
  std::lock_guard lock(direct.mu);
  EXPECT_EQ(std::count(direct.hosts.begin(), direct.hosts.end(), "10.7.0.1:9164"), 1);
  EXPECT_TRUE(log.contains("DEV: already asked \"10.7.0.1:9164\" for printers in this run"));
}

TEST(QueryMDNSServers, ARequestThatThrowsIsAnErrorLineAndFreesItsPlace) {
  LogCapture log;
  auto env = testsupport::testEnvironment();
  env->httpClientWithoutProxy = []() -> ClientPtr { throw std::bad_alloc(); };
  auto hosts = std::make_shared<HostQueue>();
  auto printers = std::make_shared<PrinterQueue>(20);
  hosts->put("192.0.2.1", "10.0.0.1:9164");
  hosts->put("192.0.2.2", "10.0.0.2:9164");
  std::thread([env, hosts, printers] {
    queryMDNSServers(env, hosts, printers, std::make_shared<AskedHosts>(), 1);
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!log.contains("ERROR: failed to ask server \"10.0.0.2:9164\" for printers: uncaught "
                       "exception: std::bad_alloc") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(
      log.contains("ERROR: failed to ask server \"10.0.0.1:9164\" for printers: uncaught "
                   "exception: std::bad_alloc"));
  EXPECT_TRUE(
      log.contains("ERROR: failed to ask server \"10.0.0.2:9164\" for printers: uncaught "
                   "exception: std::bad_alloc"));
}

}  // namespace
}  // namespace discovery
