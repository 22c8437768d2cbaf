// A workstation on two links, the multicast route on the first, and a print
// server on the second whose responder only answers questions, as every
// responder does once its start-up announcements are over. The real binary
// must ask on the second link to find it: over IPv4, over an answer that
// holds only a link-local IPv6 address (reached through the link it was
// heard on), when the link comes up after the browse began (asked at the
// system's notice, not at the schedule's next query), and when no link at
// all could carry multicast as the run started.
//
// The second link's far end is a network namespace of its own (the
// printer's), made by a thread of this test: the server and its responder
// run there, and nothing of theirs is reachable but through that link.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "demo-print-server/https_server.h"
#include "support/mdns_responder.h"
#include "support/netns.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::IpFamily;
using testsupport::NetnsScope;

// The printer's address on the second link: link-local, so reachable only
// through that link.
constexpr const char* kPrinterLinkLocal = "fe80::62:2";

bool writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  return static_cast<bool>(f);
}

// The printer's side of the second link, on a thread of its own in a
// network namespace of its own: an HTTPS server on every address and a
// responder that answers the service's questions with what `answer` builds.
class PrinterOnSecondLink {
 public:
  using Answer = std::function<std::optional<std::vector<uint8_t>>(
      const testsupport::HeardQuery&, uint16_t port, const std::string& linkLocal)>;

  explicit PrinterOnSecondLink(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~PrinterOnSecondLink() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  const std::string& error() const { return error_; }
  size_t requests() const { return server_ ? server_->requestCount() : 0; }
  std::optional<Clock::time_point> firstRequestAt() const {
    std::lock_guard lock(mu_);
    return firstRequestAt_;
  }
  // When the responder first heard the service asked for.
  std::optional<Clock::time_point> firstQueryAt() const {
    std::lock_guard lock(mu_);
    if (!responder_) return std::nullopt;
    for (const auto& q : responder_->heardQueries()) {
      if (q.asks(testsupport::kVantrelsService, testsupport::kTypePTR)) return q.at;
    }
    return std::nullopt;
  }

 private:
  void run() {
    std::string error = setUp();
    {
      std::lock_guard lock(mu_);
      error_ = error;
      ready_ = true;
    }
    changed_.notify_all();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return over_; });
    responder_.reset();
    if (server_) server_->stop();
  }

  // The namespace, the link into the workstation's (pdp0 here, pdw2
  // there), the server and the responder.
  std::string setUp() {
    const std::string workstation = std::to_string(getpid());
    if (unshare(CLONE_NEWNET) != 0) return "unshare: cannot make the printer's namespace";
    writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    std::string error;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "pdp0", "type", "veth", "peer", "name", "pdw2", "netns", workstation},
             {"addr", "add", "10.62.0.2/24", "dev", "pdp0"},
             {"addr", "add", std::string(kPrinterLinkLocal) + "/64", "dev", "pdp0"},
             {"link", "set", "pdp0", "up", "multicast", "on"},
             {"route", "add", "224.0.0.0/4", "dev", "pdp0"}}) {
      if (!NetnsScope::ip(args, &error)) return "ip: " + error;
    }

    server_ = std::make_unique<demoserver::HttpsServer>(
        [this](const demoserver::Request&) {
          {
            std::lock_guard lock(mu_);
            if (!firstRequestAt_) firstRequestAt_ = Clock::now();
          }
          return demoserver::Response::json(200, R"([{"name":"Second link","description":"d"}])");
        },
        demoserver::ServerOptions{"::"});
    if (!server_->start(&error)) return "server: " + error;
    responder_ = std::make_unique<testsupport::MdnsResponder>();
    if (!responder_->error().empty()) return "responder: " + responder_->error();
    const uint16_t port = server_->port();
    responder_->answerQueries([this, port](const testsupport::HeardQuery& q) {
      std::vector<std::vector<uint8_t>> out;
      if (q.asks(testsupport::kVantrelsService, testsupport::kTypePTR)) {
        if (auto message = answer_(q, port, kPrinterLinkLocal)) out.push_back(std::move(*message));
      }
      return out;
    });
    return "";
  }

  Answer answer_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool over_ = false;
  std::string error_;
  std::unique_ptr<demoserver::HttpsServer> server_;
  std::unique_ptr<testsupport::MdnsResponder> responder_;
  std::optional<Clock::time_point> firstRequestAt_;
};

struct Case {
  const char* name;
  IpFamily family;        // the family the responder answers on
  bool linkComesUpLater;  // the second link is down when the run starts
  bool noOtherLink;       // nor can any other link carry multicast
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class MdnsLinksE2E : public testing::TestWithParam<Case> {};

TEST_P(MdnsLinksE2E, AServerOnTheSecondLinkIsFound) {
  const Case& c = GetParam();
  PrinterOnSecondLink printer(
      [&c](const testsupport::HeardQuery& q, uint16_t port,
           const std::string& linkLocal) -> std::optional<std::vector<uint8_t>> {
        if (q.family != c.family) return std::nullopt;
        testsupport::Announcement a;
        a.instance = "Second link";
        a.host = "printer.local.";
        a.port = port;
        if (c.family == IpFamily::V4) {
          a.ipv4 = "10.62.0.2";
        } else {
          a.ipv6 = linkLocal;  // and no IPv4 address at all
        }
        return testsupport::buildAnnouncement(a);
      });
  ASSERT_EQ(printer.error(), "");

  // The first link, with the multicast route, leads nowhere; or there is
  // none, and loopback carries no multicast either.
  std::string error;
  const std::vector<std::vector<std::string>> firstLink = {
      {"link", "add", "pdw1", "type", "veth", "peer", "name", "pdq1"},
      {"addr", "add", "10.61.0.1/24", "dev", "pdw1"},
      {"link", "set", "pdw1", "up", "multicast", "on"},
      {"link", "set", "pdq1", "up"},
      {"route", "replace", "224.0.0.0/4", "dev", "pdw1"}};
  const std::vector<std::vector<std::string>> noLink = {{"link", "set", "lo", "multicast", "off"}};
  for (const auto& args : c.noOtherLink ? noLink : firstLink) {
    ASSERT_TRUE(NetnsScope::ip(args, &error)) << error;
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"addr", "add", "10.62.0.1/24", "dev", "pdw2"},
                                             {"link", "set", "pdw2", "multicast", "on"}}) {
    ASSERT_TRUE(NetnsScope::ip(args, &error)) << error;
  }
  if (!c.linkComesUpLater) {
    ASSERT_TRUE(NetnsScope::ip({"link", "set", "pdw2", "up"}, &error)) << error;
  }

  testsupport::TempDir dir;
  std::thread bringUp;
  std::optional<Clock::time_point> cameUpAt;
  testsupport::ProcessHooks hooks;
  hooks.started = [&](pid_t) {
    if (!c.linkComesUpLater) return;
    bringUp = std::thread([&] {
      // Just after the query at 3 s: the schedule's next is at 7 s.
      std::this_thread::sleep_for(3200ms);
      cameUpAt = Clock::now();
      NetnsScope::ip({"link", "set", "pdw2", "up"});
    });
  };
  const auto r = testsupport::runProcess(
      {testsupport::binaryPath(), "-zklog.dev", "-logFile", dir.file("run.log")}, dir.path(), {},
      90s, hooks);
  if (bringUp.joinable()) bringUp.join();
  const std::string log = testsupport::readFile(dir.file("run.log"));

  EXPECT_EQ(r.exitCode, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_NE(testsupport::readFile(dir.file("printers.out")).find("\nSecond link\n"),
            std::string::npos);
  EXPECT_EQ(printer.requests(), 1u);
  if (c.linkComesUpLater) {
    ASSERT_TRUE(cameUpAt.has_value());
    const auto asked = printer.firstQueryAt();
    ASSERT_TRUE(asked.has_value());
    // At the system's notice, not at the schedule's query 3.8 s later; how
    // soon is the benchmark's to measure (docs/benchmarks.md).
    EXPECT_LT(*asked - *cameUpAt, 1s) << "the new link was not asked at its notice";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, MdnsLinksE2E,
    testing::Values(Case{"IPv4", IpFamily::V4, false, false},
                    Case{"LinkLocalIPv6Only", IpFamily::V6, false, false},
                    Case{"LinkComesUpAfterTheBrowseBegan", IpFamily::V4, true, false},
                    Case{"NoMulticastLinkUntilOneComesUp", IpFamily::V4, true, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
