// Servers published in the site's DNS (DNS-SD) end to end: a real dnsmasq in
// the test's namespace serves only the test's records, the namespace's
// resolv.conf names it, and the real binary finds the published servers
// (real HTTPS servers) by their SRV targets. Every test here ends within
// the times of a run without DNS-SD: one quiet period after the last list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "demo-print-server/https_server.h"
#include "support/dnsmasq.h"
#include "support/hostile_server.h"
#include "support/netns.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;

std::unique_ptr<demoserver::HttpsServer> printServer(const std::string& address, uint16_t port,
                                                     const std::string& printer) {
  const std::string body = R"([{"name":")" + printer + R"(","description":"d"}])";
  auto server = std::make_unique<demoserver::HttpsServer>(
      [body](const demoserver::Request& r) {
        if (r.path == "/printers") return demoserver::Response::json(200, body);
        return demoserver::Response::text(404, "not found");
      },
      demoserver::ServerOptions{address, port, "localhost"});
  std::string error;
  EXPECT_TRUE(server->start(&error)) << address << ":" << port << " " << error;
  return server;
}

// How soon a live server is asked after its SRV answer. Sanitizers slow
// the start of a request and the TLS handshake; either way it is far below
// the 30 s for which a server that never answers holds its request.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kAskedWithin = 3s;
#else
constexpr auto kAskedWithin = 1s;
#endif

// When a print server first saw its printer-list request.
class FirstRequestTime {
 public:
  void mark() {
    std::lock_guard lock(mu_);
    if (!at_) at_ = std::chrono::steady_clock::now();
  }
  std::optional<std::chrono::steady_clock::time_point> at() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// dnsmasq lines publishing one instance: its PTR under `domain`, its SRV
// record (target host:port) and the target's address.
std::vector<std::string> instance(const std::string& domain, const std::string& name,
                                  const std::string& host, const std::string& address,
                                  uint16_t port) {
  const std::string full = name + "._vantrels._tcp." + domain;
  return {"ptr-record=_vantrels._tcp." + domain + "," + full,
          "srv-host=" + full + "," + host + "," + std::to_string(port) + ",0,0",
          "txt-record=" + full + ",txtvers=1", "host-record=" + host + "," + address};
}

// A name in its wire form as hex digits, for dnsmasq's raw records.
std::string wireHex(const std::string& dotted) {
  std::string out;
  auto byte = [&](unsigned char b) {
    const char* digits = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    byte(static_cast<unsigned char>(dot - start));
    for (size_t i = start; i < dot; ++i) byte(static_cast<unsigned char>(dotted[i]));
    start = dot + 1;
  }
  byte(0);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

size_t countIf(const std::vector<std::string>& queries, const std::string& part) {
  return static_cast<size_t>(std::count_if(queries.begin(), queries.end(), [&](const auto& q) {
    return q.find(part) != std::string::npos;
  }));
}

class DnssdE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::replaceSystemFile(dir_, "/etc/hosts", "127.0.0.1 localhost\n"));
    nameServer("127.0.0.53");
  }
  void nameServer(const std::string& address) {
    ASSERT_TRUE(testsupport::replaceSystemFile(
        dir_, "/etc/resolv.conf",
        "search corp.example\nnameserver " + address + "\noptions timeout:1 attempts:1\n"));
  }
  // Starts dnsmasq with `records`, every test domain answered locally.
  void publish(std::vector<std::string> records) {
    for (const char* local : {"local=/example/", "local=/in-addr.arpa/"}) records.push_back(local);
    dns_ = std::make_unique<testsupport::Dnsmasq>(records);
    std::string error;
    ASSERT_TRUE(dns_->start(&error)) << error;
  }
  // Runs the program; when `watched` is given, notes when a line holding
  // it first reaches the log (looked at every 5 ms) in `seenAt`.
  testsupport::ProcessResult run(
      const std::string& watched = "",
      std::optional<std::chrono::steady_clock::time_point>* seenAt = nullptr) {
    const std::vector<std::string> args{testsupport::binaryPath(), "-zklog.dev", "-logFile",
                                        dir_.file("run.log")};
    std::atomic<bool> over{false};
    std::thread watcher([&] {
      while (!watched.empty() && !over) {
        if (readFile(dir_.file("run.log")).find(watched) != std::string::npos) {
          *seenAt = std::chrono::steady_clock::now();
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = testsupport::runProcess(args, dir_.path(), {}, 90s);
    elapsed_ = std::chrono::steady_clock::now() - start;
    over = true;
    watcher.join();
    log_ = readFile(dir_.file("run.log"));
    return result;
  }
  std::string output() { return readFile(dir_.file("printers.out")); }
  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  TempDir dir_;
  std::unique_ptr<testsupport::Dnsmasq> dns_;
  std::string log_;
  std::chrono::steady_clock::duration elapsed_{};
};

// Instances directly under the search domain, under a browse domain that
// the search domain names with b._dns-sd._udp, under one it names with
// lb._dns-sd._udp alone, and under one that the local subnet's
// reverse-mapped domain names; one instance with two SRV records.
TEST_F(DnssdE2E, FindsTheServersOfEveryBrowseDomain) {
  // A local subnet, 10.77.1.0/24, on a veth pair.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"link", "add", "pdr0", "type", "veth", "peer", "name", "pdr1"},
           {"addr", "add", "10.77.1.5/24", "dev", "pdr0"},
           {"link", "set", "pdr0", "up"},
           {"link", "set", "pdr1", "up"}}) {
    std::string error;
    ASSERT_TRUE(testsupport::NetnsScope::ip(args, &error)) << error;
  }
  std::vector<std::string> records = {
      "ptr-record=b._dns-sd._udp.corp.example,sites.example",
      "ptr-record=lb._dns-sd._udp.corp.example,legacy.example",
      "ptr-record=b._dns-sd._udp.0.1.77.10.in-addr.arpa,subnet.example",
      // Floor 2 is served by main at priority 0, by backup at priority 10
      // (listed first: dnsmasq answers in the reverse order of its lines).
      "ptr-record=_vantrels._tcp.corp.example,Floor 2._vantrels._tcp.corp.example",
      "srv-host=Floor 2._vantrels._tcp.corp.example,main.corp.example,9443,0,0",
      "srv-host=Floor 2._vantrels._tcp.corp.example,backup.corp.example,9164,10,0",
      "host-record=main.corp.example,127.0.0.11",
      "host-record=backup.corp.example,127.0.0.12",
  };
  append(records, instance("sites.example", "Named", "named.sites.example", "127.0.0.13", 9164));
  append(records, instance("legacy.example", "Legacy", "old.legacy.example", "127.0.0.14", 9164));
  append(records, instance("subnet.example", "Local", "here.subnet.example", "127.0.0.15", 9164));
  publish(records);
  auto main = printServer("127.0.0.11", 9443, "Direct");
  auto backup = printServer("127.0.0.12", 9164, "Backup");
  auto named = printServer("127.0.0.13", 9164, "Named");
  auto legacy = printServer("127.0.0.14", 9164, "Legacy");
  auto local = printServer("127.0.0.15", 9164, "Subnet");

  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << log_;
  const std::string out = output();
  for (const char* server :
       {"main.corp.example.:9443\nDirect", "named.sites.example.:9164\nNamed",
        "old.legacy.example.:9164\nLegacy", "here.subnet.example.:9164\nSubnet"}) {
    EXPECT_NE(out.find(server), std::string::npos) << server << "\n" << out << "\n" << log_;
  }
  EXPECT_EQ(backup->requestCount(), 0u);  // the higher priority's target only
  EXPECT_TRUE(logged(
      R"(DEV: looking for DNS-SD services in "subnet.example.", named by "b._dns-sd._udp.0.1.77.10.in-addr.arpa.")"))
      << log_;
  EXPECT_TRUE(logged(R"(DEV: getting printers from "named.sites.example.:9164")")) << log_;
  EXPECT_LT(elapsed_, 14s);  // one quiet period after the lists
}

// A zone that a careless or hostile administrator filled: thousands of
// instances, a target of ".", an oversized TXT record, an instance and a
// browse domain that lead into a CNAME loop. A good server beside them is
// still found, the run ends as it would without them, and the questions
// stay within the browse's bounds.
TEST_F(DnssdE2E, AHostileZoneLeavesTheRestOfTheRunAsItIs) {
  std::vector<std::string> records;
  for (int i = 0; i < 3000; ++i) {
    records.push_back("ptr-record=_vantrels._tcp.corp.example,Flood " + std::to_string(i) +
                      "._vantrels._tcp.corp.example");
  }
  // dnsmasq answers in the reverse order of its lines: these come first.
  // The loop: a CNAME that dnsmasq knows leads to two raw CNAME records
  // naming each other (dnsmasq refuses a loop of its own --cname lines).
  append(records, {
                      "dns-rr=loop1.example,5," + wireHex("loop2.example"),
                      "dns-rr=loop2.example,5," + wireHex("loop1.example"),
                      "cname=Looped._vantrels._tcp.corp.example,loop1.example",
                      "cname=_vantrels._tcp.looped.example,loop1.example",
                      "ptr-record=b._dns-sd._udp.corp.example,looped.example",
                      "ptr-record=_vantrels._tcp.corp.example,Looped._vantrels._tcp.corp.example",
                      "ptr-record=_vantrels._tcp.corp.example,Dot._vantrels._tcp.corp.example",
                      "srv-host=Dot._vantrels._tcp.corp.example",  // no target: "."
                  });
  append(records, instance("corp.example", "Big", "big.corp.example", "127.0.0.16", 9164));
  for (int i = 0; i < 12; ++i) {
    records.push_back("txt-record=Big._vantrels._tcp.corp.example," + std::string(250, 'a' + i) +
                      "," + std::string(250, 'a' + i) + "," + std::string(250, 'a' + i));
  }
  publish(records);
  auto big = printServer("127.0.0.16", 9164, "BigText");

  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_NE(output().find("big.corp.example.:9164\nBigText"), std::string::npos) << log_;
  EXPECT_TRUE(logged("SUPPORT: Found 1 printers after 10 seconds. Will stop searching now"))
      << log_;
  EXPECT_LT(elapsed_, 14s);
  // 32 instances of corp.example's thousands, an SRV and a TXT question
  // each (the oversized TXT asked again over TCP).
  const auto queries = dns_->queries();
  EXPECT_LE(countIf(queries, "SRV flood"), 32u - 3);
  EXPECT_LE(countIf(queries, "SRV "), 32u);
  EXPECT_LE(countIf(queries, "TXT "), 32u + 1);
  EXPECT_TRUE(
      logged(R"(Name:"dot" Service:"_vantrels._tcp" Domain:"corp.example." Host:"" Port:0)"))
      << log_;
  EXPECT_TRUE(logged("left out by its bounds")) << log_;
}

// A name server that takes questions and never answers: the browse gives up
// within its own time, and the run ends as it would without it.
TEST_F(DnssdE2E, ASilentNameServerLeavesTheRunAsItIs) {
  nameServer("127.0.0.54");
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.54", &at.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  auto localhost = printServer("127.0.0.1", 9164, "Local");

  const auto r = run();
  ::close(silent);
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_TRUE(logged("SUPPORT: Found 1 printers after 10 seconds. Will stop searching now"))
      << log_;
  EXPECT_TRUE(logged("DEV: DNS-SD browse done: 4 queries (4 failed, 4 timed out)")) << log_;
  EXPECT_LT(elapsed_, 14s);
}

// An instance served by two targets, the preferred one down (nothing
// listens: the connection is refused): it is found through the second, as
// docs/dns-sd.md's Reception is.
TEST_F(DnssdE2E, AnInstanceWhoseFirstTargetIsDownIsFoundThroughItsSecond) {
  publish({
      "ptr-record=_vantrels._tcp.corp.example,Reception._vantrels._tcp.corp.example",
      "srv-host=Reception._vantrels._tcp.corp.example,down.corp.example,9164,0,0",
      "srv-host=Reception._vantrels._tcp.corp.example,up.corp.example,9164,10,0",
      "host-record=down.corp.example,127.0.0.21",
      "host-record=up.corp.example,127.0.0.22",
  });
  auto up = printServer("127.0.0.22", 9164, "Fallback");

  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_NE(output().find("up.corp.example.:9164\nFallback"), std::string::npos) << log_;
  EXPECT_TRUE(logged(
      R"(DEV: no printers from "down.corp.example.:9164" for DNS-SD instance "reception", asking its next SRV target "up.corp.example.:9164")"))
      << log_;
  EXPECT_EQ(up->requestCount(), 1u);
  EXPECT_LT(elapsed_, 14s);
}

// Servers that take the connection and never answer, published before a
// live one in the same domain: each holds its request for the exchange's
// 30 s, and the live server is asked all the same within a second of its
// SRV answer (three under sanitizers).
TEST_F(DnssdE2E, ServersThatNeverAnswerDoNotHoldBackALiveOne) {
  std::vector<std::string> records;
  // dnsmasq answers in the reverse order of its lines: the live instance
  // comes last. (It gives the instances' names in lower case.)
  append(records, instance("corp.example", "Live", "live.corp.example", "127.0.0.31", 9164));
  constexpr int kHanging = 8;
  for (int i = 0; i < kHanging; ++i) {
    append(records, instance("corp.example", "Stale " + std::to_string(i),
                             "stale" + std::to_string(i) + ".corp.example", "127.0.0.30", 9164));
  }
  publish(records);
  testsupport::HostileOptions options;
  options.address = "127.0.0.30";
  options.port = 9164;
  testsupport::HostileServer stale(testsupport::Hostility::silentTls, options);
  std::string error;
  ASSERT_TRUE(stale.start(&error)) << error;
  FirstRequestTime liveAsked;
  demoserver::HttpsServer live(
      [&](const demoserver::Request& request) {
        if (request.path != "/printers") return demoserver::Response::text(404, "not found");
        liveAsked.mark();
        return demoserver::Response::json(200, R"([{"name":"Live","description":"d"}])");
      },
      demoserver::ServerOptions{"127.0.0.31", 9164, "localhost"});
  ASSERT_TRUE(live.start(&error)) << error;

  std::optional<std::chrono::steady_clock::time_point> liveFound;
  const auto r = run(R"(Service found via DNS-SD, dnssd::ServiceInstance{Name:"live")", &liveFound);
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_NE(output().find("live.corp.example.:9164\nLive"), std::string::npos) << log_;
  ASSERT_TRUE(liveFound.has_value()) << log_;
  ASSERT_TRUE(liveAsked.at().has_value()) << log_;
  const auto waited = *liveAsked.at() - *liveFound;
  EXPECT_LT(waited, kAskedWithin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  RecordProperty(
      "LiveAskedMsAfterItsSrvAnswer",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_EQ(stale.connections(), static_cast<size_t>(kHanging));  // every one asked at once
  EXPECT_LT(elapsed_, 14s);
}

}  // namespace
