// The log is the program's alone. Each row sends a carriage return, a line
// feed and a forged log line through one text that comes from outside and
// reaches the log (a response body or head, a printer record, a known-server
// list, an mDNS name or text, a proxy script's alert, an error that quotes
// one of these), runs the real binary, and looks for a line of the log that
// the program did not start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demo-print-server/https_server.h"
#include "support/mdns_responder.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using demoserver::Response;
using testsupport::TempDir;

const std::string kForged = R"(ERROR: forged line {"src":"printer_url.cpp:1"})";
const std::string kPayload = "x\r\n" + kForged;
// The payload inside a JSON string.
const std::string kJsonPayload = R"(x\r\nERROR: forged line {\"src\":\"printer_url.cpp:1\"})";

struct Row {
  const char* name;
  // What the print server on 127.0.0.1:9164 answers.
  std::function<Response(const demoserver::Request&)> answer;
  std::vector<std::string> args;
  // Announce an instance named by the payload, with the payload as its text.
  bool announce = false;
  // The user's desktop: KDE, with a proxy script that alerts the payload.
  bool proxyScriptAlerts = false;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const std::vector<std::string> kGetURL = {"-command", "getURL", "-serverName", "127.0.0.1:9164",
                                          "-printer", "P",      "-user",       "u",
                                          "-pass",    "p"};

Response printers(const std::string& json) { return Response::json(200, json); }

const Row kRows[] = {
    {"RefusalBodyThatIsNotJson",
     [](const demoserver::Request&) { return Response::text(401, kPayload); }, kGetURL},
    {"RefusalMessage",
     [](const demoserver::Request&) {
       return Response::json(401, R"({"message":")" + kJsonPayload + R"("})");
     },
     kGetURL},
    {"RefusalHeadWithABodyCutShort",
     [](const demoserver::Request&) {
       Response r = Response::text(401, "cut");
       r.headers.push_back({"X-Note", "a\r" + kForged});
       r.headers.push_back({"Content-Length", "100"});
       r.closeAfter = true;
       return r;
     },
     kGetURL},
    {"PrinterNameAndDescription",
     [](const demoserver::Request&) {
       return printers(R"([{"name":")" + kJsonPayload + R"(","description":")" + kJsonPayload +
                       R"("}])");
     },
     {"-hardcodedServer", "127.0.0.1:9164"}},
    {"PrinterListThatDoesNotParse",
     [](const demoserver::Request&) { return printers(R"([{"name":)" + kPayload); },
     {"-hardcodedServer", "127.0.0.1:9164"}},
    {"KnownServerList",
     [](const demoserver::Request& r) {
       if (r.path == "/servers") {
         return Response::json(
             200, R"({"servers":["https://127.0.0.1:9164","https://)" + kJsonPayload + R"("]})");
       }
       return printers(R"([{"name":"A","description":"d"}])");
     },
     {"-dnsFreeServer", "127.0.0.1"}},
    {"MdnsInstanceAndText",
     [](const demoserver::Request&) { return printers(R"([{"name":"A","description":"d"}])"); },
     {},
     true},
    {"ProxyScriptAlert",
     [](const demoserver::Request&) { return Response::text(200, "https://printer/P"); }, kGetURL,
     false, true},
};

class LogInjection : public testing::TestWithParam<Row> {};

TEST_P(LogInjection, NoLineThatTheProgramDidNotStart) {
  const Row& row = GetParam();
  TempDir dir;
  ASSERT_TRUE(testsupport::replaceSystemFile(dir, "/etc/hosts", "127.0.0.1 localhost\n"));
  demoserver::HttpsServer server(row.answer, demoserver::ServerOptions{"127.0.0.1", 9164});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  std::unique_ptr<testsupport::MdnsResponder> responder;
  if (row.announce) {
    responder = std::make_unique<testsupport::MdnsResponder>();
    ASSERT_EQ(responder->error(), "");
    responder->answerQueries([](const testsupport::HeardQuery& q) {
      std::vector<std::vector<uint8_t>> out;
      if (q.family != testsupport::IpFamily::V4) return out;
      testsupport::Announcement a;
      a.instance = kPayload;
      a.host = "h.local.";
      a.ipv4 = "127.0.0.1";
      a.text = {kPayload};
      out.push_back(testsupport::buildAnnouncement(a));
      return out;
    });
  }
  std::vector<std::string> env;
  if (row.proxyScriptAlerts) {
    testsupport::writeFile(dir.file("proxy.pac"),
                           "function FindProxyForURL(url, host) {\n"
                           "  alert('x\\r\\nERROR: forged line {\"src\":\"printer_url.cpp:1\"}');\n"
                           "  return 'DIRECT';\n}\n");
    testsupport::writeFile(dir.file("kioslaverc"),
                           "[Proxy Settings]\nProxyType=2\n"
                           "Proxy Config Script=file://" +
                               dir.file("proxy.pac") + "\n");
    env = {"XDG_CURRENT_DESKTOP=KDE", "XDG_CONFIG_HOME=" + dir.path()};
  }

  std::vector<std::string> args = {testsupport::binaryPath(), "-zklog.dev", "-logFile",
                                   dir.file("run.log")};
  args.insert(args.end(), row.args.begin(), row.args.end());
  testsupport::runProcess(args, dir.path(), env, 60s);
  const std::string log = testsupport::readFile(dir.file("run.log"));

  // The text reached the log, within a line of the program's.
  EXPECT_NE(log.find("forged line"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("ERROR: forged line", 0), 0u) << "a forged line in the log:\n" << log;
    EXPECT_EQ(line.find('\r'), std::string::npos) << "a carriage return in: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, LogInjection, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
