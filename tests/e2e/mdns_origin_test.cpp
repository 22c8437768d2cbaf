// What a host off the link cannot do: add a server to the printer list. A
// host beyond a router (and one with a global IPv6 address beyond it) sends
// unicast mDNS responses to the workstation's port 5353 for the whole run,
// naming a print server that answers; a responder on the link does the same
// for a genuine one. The real binary lists the genuine server alone and
// says, at DEV level, how many responses it did not believe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "demo-print-server/https_server.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/peer_namespace.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsScope;

std::unique_ptr<demoserver::HttpsServer> printServer(const std::string& printer) {
  const std::string body = R"([{"name":")" + printer + R"(","description":"d"}])";
  auto server = std::make_unique<demoserver::HttpsServer>(
      [body](const demoserver::Request&) { return demoserver::Response::json(200, body); },
      demoserver::ServerOptions{"127.0.0.1"});
  std::string error;
  EXPECT_TRUE(server->start(&error)) << error;
  return server;
}

std::vector<uint8_t> announcement(const std::string& instance, uint16_t port) {
  testsupport::Announcement a = testsupport::announcementOf(instance, "h.local.", port);
  a.ipv4 = "127.0.0.1";
  return testsupport::buildAnnouncement(a);
}

TEST(MdnsOriginE2E, OnlyServersAnnouncedFromTheLinkAreListed) {
  using R = testsupport::RouterBeyond;
  R net;
  ASSERT_EQ(net.setUp(), "");

  const auto spoofed = printServer("Spoofed");
  const auto genuine = printServer("Genuine");
  const auto spoofedMessage = announcement("Spoofed", spoofed->port());
  const auto genuineMessage = announcement("Genuine", genuine->port());
  // Unicast to the workstation every 200 ms for the whole run: the spoofers
  // from beyond the router with the TTL a responder sends, the genuine
  // responder from the link.
  std::atomic<bool> over{false};
  std::thread sender([&] {
    net.router.run([&] {
      while (!over) {
        testsupport::sendUdp(R::kBeyond, 5353, R::kWorkstation, 255, spoofedMessage);
        testsupport::sendUdp(R::kBeyond6, 5353, R::kWorkstation6, 255, spoofedMessage);
        testsupport::sendUdp(R::kRouter, 5353, R::kWorkstation, 255, genuineMessage);
        std::this_thread::sleep_for(200ms);
      }
    });
  });

  testsupport::TempDir dir;
  const auto r = testsupport::runProcess(
      {testsupport::binaryPath(), "-zklog.dev", "-logFile", dir.file("run.log")}, dir.path(), {},
      90s);
  over = true;
  sender.join();
  const std::string log = testsupport::readFile(dir.file("run.log"));
  const std::string output = testsupport::readFile(dir.file("printers.out"));

  EXPECT_EQ(r.exitCode, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(output.find("\nGenuine\n"), std::string::npos);
  EXPECT_EQ(output.find("Spoofed"), std::string::npos) << output;
  EXPECT_EQ(spoofed->requestCount(), 0u);
  EXPECT_NE(log.find("DEV: mDNS responses not believed: "), std::string::npos);
  EXPECT_NE(log.find(" from off the link"), std::string::npos);
}

}  // namespace
