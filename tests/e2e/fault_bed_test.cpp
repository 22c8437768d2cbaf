// The fault bed: the real binary against the hostile server, one row per
// way a server can misbehave. Each row runs in a namespace of its own (the
// e2e launcher), so rows may bind any address, replace /etc/hosts and add
// interfaces. A row checks the exit code, the elapsed time (no exchange
// outlives its 30-s limit, and a row that can end at once does), the output
// file (untouched unless the answer was good) and the child's peak memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hostile_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Hostility;
using testsupport::readFile;
using testsupport::TempDir;

constexpr char kEarlier[] = "from an earlier run";
constexpr char kBody[] = "https://printer.example/ipp/floor-1";

enum class Command {
  getURL,      // getURL against the server
  hardcoded,   // listPrinters -hardcodedServer
  knownFirst,  // listPrinters -dnsFreeServer and -hardcodedServer, both the server
};

// How the server's name reaches the client.
enum class Naming {
  address,         // 127.0.0.6:PORT
  rootedName,      // "hostile.test.:PORT", a name with its final dot
  unicodeName,     // "büro.test:PORT", whose A-label form is in /etc/hosts
  twoFamilies,     // a name whose IPv6 address swallows packets, then its IPv4 one
  silentResolver,  // a name that the resolver is asked for and never answers
};

struct Row {
  const char* name;
  Hostility mode;
  int exitCode;
  std::chrono::milliseconds atMost;
  std::chrono::milliseconds atLeast = 0s;
  Command command = Command::getURL;
  Naming naming = Naming::address;
  const char* output = nullptr;  // the output file afterwards; null: untouched
  const char* logHas = nullptr;
  long maxRssMiB = 64;
  size_t floodCap = 64u << 20;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// An exchange that must end at its 30-s limit: the limit, plus slack for a
// loaded machine.
constexpr auto kLimit = 29s;
constexpr auto kLimitSlack = 34s;

// The address race's whole run: start-up, lookup, the 250-ms wait, TLS and
// the exchange. Sanitizers slow the start-up and the handshake.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kRaceRun = 1500ms;
#else
constexpr std::chrono::milliseconds kRaceRun = 1000ms;
#endif

const Row kRows[] = {
    // Servers that never finish: the one limit ends the exchange.
    {"SilentTcp", Hostility::silentTcp, 17, kLimitSlack, kLimit},
    {"SilentTls", Hostility::silentTls, 17, kLimitSlack, kLimit},
    {"TrickledHead", Hostility::trickleHead, 17, kLimitSlack, kLimit},
    {"TrickledBody", Hostility::trickleBody, 19, kLimitSlack, kLimit},
    {"ContinueFlood", Hostility::continueFlood, 17, kLimitSlack, kLimit},
    // The known-server exchange (30 s), its collection (30 s), then the
    // hard-coded server's (30 s): each bounded, none longer.
    {"KnownServerContinueFlood", Hostility::continueFlood, 15, 100s, 88s, Command::knownFirst},
    // Broken framing ends the exchange at once.
    {"HugeHead", Hostility::hugeHead, 17, 10s, 0s, Command::getURL, Naming::address, nullptr,
     "response head too large"},
    {"ChunkGarbage", Hostility::chunkGarbage, 19, 10s, 0s, Command::getURL, Naming::address,
     nullptr, "invalid chunk size"},
    {"ChunkOverflow", Hostility::chunkOverflow, 19, 10s, 0s, Command::getURL, Naming::address,
     nullptr, "body exceeds"},
    {"ChunkOverflowPrinterList", Hostility::chunkOverflow, 15, kLimitSlack, kLimit,
     Command::hardcoded, Naming::address, nullptr, nullptr, 400, 1u << 30},
    {"MissingLastChunk", Hostility::missingLastChunk, 19, 10s},
    {"ShortContentLength", Hostility::shortContentLength, 19, 10s, 0s, Command::getURL,
     Naming::address, nullptr, "bytes of the body missing"},
    {"ConflictingContentLength", Hostility::conflictingContentLength, 17, 10s, 0s, Command::getURL,
     Naming::address, nullptr, "conflicting Content-Length"},
    {"BigBody", Hostility::bigBody, 19, 10s, 0s, Command::getURL, Naming::address, nullptr,
     "body exceeds"},
    {"UnwantedBody", Hostility::unwantedBody, 18, 10s},
    // Close-delimited bodies end with the connection, with or without
    // close_notify; a reply with no status line at all is no response.
    {"CloseDelimitedWithNotify", Hostility::closeDelimitedNotify, 0, 10s, 0s, Command::getURL,
     Naming::address, kBody},
    {"CloseDelimitedWithoutNotify", Hostility::closeDelimitedBare, 0, 10s, 0s, Command::getURL,
     Naming::address, kBody},
    {"Http09Reply", Hostility::http09, 17, 10s, 0s, Command::getURL, Naming::address, nullptr,
     "no HTTP status line"},
    // Redirects.
    {"RedirectLoop", Hostility::redirectLoop, 17, 10s, 0s, Command::getURL, Naming::address,
     nullptr, "stopped after 10 redirects"},
    {"RedirectToAnotherScheme", Hostility::redirectScheme, 17, 10s, 0s, Command::getURL,
     Naming::address, nullptr, "unsupported protocol scheme"},
    // Names: the TLS server name, non-ASCII names, two address families.
    {"RootedName", Hostility::ok, 0, 10s, 0s, Command::getURL, Naming::rootedName, kBody},
    {"UnicodeName", Hostility::ok, 0, 10s, 0s, Command::getURL, Naming::unicodeName, kBody},
    // The IPv4 address is tried 250 ms after the silent IPv6 one.
    {"SilentIPv6ThenIPv4", Hostility::ok, 0, kRaceRun, 250ms, Command::getURL, Naming::twoFamilies,
     kBody},
    // The resolver would take minutes; the exchange's limit ends the lookup.
    {"SilentResolver", Hostility::ok, 17, kLimitSlack, kLimit, Command::getURL,
     Naming::silentResolver, nullptr, "time limit of 30000 ms exceeded"},
};

bool shell(const std::string& command) {
  const auto r = testsupport::runProcess({"/bin/sh", "-c", command}, ".", {}, 10s);
  EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
  return r.exitCode == 0;
}

class FaultBed : public testing::TestWithParam<Row> {
 protected:
  // Replaces /etc/hosts for this namespace.
  void hosts(const std::string& lines) {
    ASSERT_TRUE(
        testsupport::replaceSystemFile(dir_, "/etc/hosts", "127.0.0.1 localhost\n" + lines));
  }

  void TearDown() override {
    if (silentResolver_ >= 0) ::close(silentResolver_);
  }

  TempDir dir_;
  int silentResolver_ = -1;
};

TEST_P(FaultBed, ExchangeHoldsItsLimits) {
  const Row& row = GetParam();
  testsupport::HostileOptions options;
  options.address = "127.0.0.6";
  options.body = kBody;
  options.floodCap = row.floodCap;
  // The known-server exchange asks port 9164 of the named server.
  if (row.command == Command::knownFirst) options.port = 9164;
  testsupport::HostileServer server(row.mode, options);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const std::string port = std::to_string(server.port());

  std::string host = "127.0.0.6:" + port;
  switch (row.naming) {
    case Naming::address:
      break;
    case Naming::rootedName:
      hosts("127.0.0.6 hostile.test. hostile.test\n");
      host = "hostile.test.:" + port;
      break;
    case Naming::unicodeName:
      hosts("127.0.0.6 xn--bro-hoa.test\n");
      host = "b\xC3\xBCro.test:" + port;
      break;
    case Naming::twoFamilies:
      // 2001:db8:2::1 sits behind a veth pair under a link address that
      // nobody has: its packets are dropped, a connection there is never
      // answered nor refused. The resolver puts it first.
      ASSERT_TRUE(
          shell("ip link add pdblack type veth peer name pdsink && "
                "ip link set pdblack up && ip link set pdsink up && "
                "ip -6 addr add 2001:db8:1::2/64 dev pdblack nodad && "
                "ip -6 route add 2001:db8:2::/64 dev pdblack && "
                "ip -6 neigh add 2001:db8:2::1 lladdr 02:00:00:00:00:99 dev pdblack "
                "nud permanent"));
      hosts("2001:db8:2::1 twofold.test\n127.0.0.6 twofold.test\n");
      host = "twofold.test:" + port;
      break;
    case Naming::silentResolver:
      // A name server that takes every query and answers none, asked with
      // the longest wait the resolver allows: 30 s, five times.
      silentResolver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(silentResolver_, 0);
      {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silentResolver_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      }
      ASSERT_TRUE(testsupport::replaceSystemFile(
          dir_, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"));
      host = "unanswered.test:" + port;
      break;
  }

  std::vector<std::string> args = {testsupport::binaryPath(), "-zklog.dev", "-logFile",
                                   dir_.file("run.log")};
  switch (row.command) {
    case Command::getURL:
      args.insert(args.end(), {"-command", "getURL", "-serverName", host, "-printer", "Floor 1",
                               "-user", "u", "-pass", "p"});
      break;
    case Command::hardcoded:
      args.insert(args.end(), {"-hardcodedServer", host});
      break;
    case Command::knownFirst:
      args.insert(args.end(), {"-dnsFreeServer", "127.0.0.6", "-hardcodedServer", host});
      break;
  }
  testsupport::writeFile(dir_.file("printers.out"), kEarlier);

  const auto started = std::chrono::steady_clock::now();
  const auto result = testsupport::runProcess(args, dir_.path(), {}, 110s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string log = readFile(dir_.file("run.log"));
  server.stop();

  EXPECT_EQ(result.exitCode, row.exitCode) << log.substr(0, 20000);
  EXPECT_LE(elapsed, row.atMost);
  EXPECT_GE(elapsed, row.atLeast);
  EXPECT_EQ(readFile(dir_.file("printers.out")), row.output ? row.output : kEarlier);
  if (row.logHas) {
    EXPECT_NE(log.find(row.logHas), std::string::npos) << log.substr(0, 20000);
  }
  // Sanitizers keep their own shadow and quarantine: memory is judged in
  // the plain build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(result.peakRssKiB / 1024, row.maxRssMiB);
#endif
  std::cout << row.name << ": exit " << result.exitCode << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms, peak RSS " << result.peakRssKiB / 1024 << " MiB\n";

  // The server's name goes out without its final dot and in A-label form;
  // the Host header keeps the dot.
  if (row.naming == Naming::rootedName) {
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{"hostile.test"});
    EXPECT_EQ(server.hosts(), std::vector<std::string>{"hostile.test.:" + port});
  }
  if (row.naming == Naming::unicodeName) {
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{"xn--bro-hoa.test"});
    EXPECT_EQ(server.hosts(), std::vector<std::string>{"xn--bro-hoa.test:" + port});
  }
  // An address is no server name: none goes out with it (RFC 6066).
  if (row.naming == Naming::address) {
    for (const auto& name : server.serverNames()) EXPECT_EQ(name, "") << "sent for an address";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultBed, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
