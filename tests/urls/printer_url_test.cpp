// getURL and getMultiURL against a real HTTPS server on loopback, through the
// real HTTP client, with and without a real proxy (tinyproxy).
#include "urls/printer_url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo-print-server/https_server.h"
#include "program/commands.h"
#include "program/errors.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using demoserver::HttpsServer;
using testsupport::fileExists;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Default limit for one request of the clients made by TestDeps, so that a server or proxy that
// goes silent fails a test within seconds.
constexpr auto kClientTimeout = 3s;

// "Basic " and the Base64 form of "user:pass".
std::string basicAuthHeader(const std::string& user, const std::string& pass) {
  // The Base64 digits in order of their value: index 0 is 'A', 26 is 'a', 52 is '0' and 63 is '/'.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pass;
  std::string out;
  // Each round packs up to three bytes into a 24-bit number and takes four 6-bit digits from it.
  // "jo:" is 0x6A6F3A, which splits into 26, 38, 60 and 58 and so gives "am86".
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps a byte above 0x7F, as in UTF-8 text, from being read as negative and setting
    // all the higher bits.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A last group of two bytes ends in one '=', a last group of one byte in two.
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// The log without DEV lines, which belong to the client and proxy layers.
std::vector<std::string> supportAndErrorLines(const LogCapture& log) {
  // The order of the log is kept, since tests pick lines by index: for getURL the first is the
  // call and the second the urlString.
  std::vector<std::string> out;
  for (const auto& m : log.messages()) {
    if (!m.starts_with("DEV: ")) out.push_back(m);
  }
  return out;
}

// A loopback port that nothing listens on.
uint16_t closedPort() {
  // The kernel picks a free number for port 0, and the socket is closed without ever listening. A
  // later connection to that port is refused as long as no other program has taken it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky, so one of those set by mistake would fail a comparison too.
  return st.st_mode & 07777;
}

// A tinyproxy on loopback for the life of the object. `connectPort`, when
// set, is the only port it opens tunnels to.
class Tinyproxy {
 public:
  // Writes the configuration, starts the proxy as a child and returns once a connection succeeds
  // or after 200 tries, about two seconds. A proxy that did not come up only leaves ready_ false,
  // so a test has to assert ready() before it uses address().
  explicit Tinyproxy(const TempDir& dir, uint16_t connectPort = 0) {
    port_ = closedPort();
    const std::string conf = dir.file("tinyproxy.conf");
    std::string text = fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
        "LogLevel Critical\n",
        port_);
    // Without a ConnectPort line tinyproxy tunnels to every port. 0 cannot be connected to, so it
    // serves as the mark for "no limit".
    if (connectPort != 0) text += fmt::format("ConnectPort {}\n", connectPort);
    writeFile(conf, text);
    pid_ = ::fork();
    // The child goes straight to execl. If that fails, _exit ends it without running the exit
    // handlers and flushing the output buffers copied from the test program, which would print
    // test output twice.
    if (pid_ == 0) {
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200 && !ready_; ++i) {
      // Each try takes a new socket, because the state of one whose connect failed is not defined
      // by POSIX.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(10ms);
    }
  }
  ~Tinyproxy() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process that this user
    // may signal. The wait after SIGTERM reaps the child and holds the test until the proxy and
    // its port are gone.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string address() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Real clients, made the way the factories make them but with a short time
// limit, counted so a test can tell how often each was asked for.
struct TestDeps {
  std::string proxy;  // empty: the user has no proxy
  std::chrono::milliseconds timeout = kClientTimeout;
  std::atomic<int> proxyLookups{0};
  std::atomic<int> directClients{0};
  std::function<void()> onPause;
  std::vector<std::chrono::milliseconds> pauses;

  // The functions capture this, so the object has to outlive what it returns. They read proxy,
  // timeout and onPause when they are called, which is why a test may change these fields at any
  // time before. Their order is that of the members of urlCommandDeps: proxied client, direct
  // client, pause.
  urlCommandDeps deps() {
    return {
        [this]() -> std::pair<ClientPtr, bool> {
          // Counted before the check, so a lookup that finds no proxy counts as well.
          ++proxyLookups;
          if (proxy.empty()) return {nullptr, false};
          http::ClientSettings settings;
          settings.timeout = timeout;
          settings.proxy = proxy;
          return {http::makeClient(settings), true};
        },
        [this]() -> ClientPtr {
          ++directClients;
          http::ClientSettings settings;
          settings.timeout = timeout;
          return http::makeClient(settings);
        },
        [this](std::chrono::milliseconds period) {
          // The period is only noted and nothing sleeps, so a test of the pause costs no time.
          // onPause lets the test look at the server at that very moment.
          pauses.push_back(period);
          if (onPause) onPause();
        },
    };
  }
};

// Gives each test its own running HTTPS server, folder, log capture and counters. The server
// answers 200 with a fixed URL until answerWith puts another handler in place. getURL and
// getMultiURL run the code under test with these parts and with the files out() and err().
class PrinterURLTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpsServer>([](const demoserver::Request&) {
      return demoserver::Response::text(200, "https://print.example/ipp/p1");
    });
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a server
    // that did not start.
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override { server_->stop(); }

  void answerWith(demoserver::Handler h) { server_->setHandler(std::move(h)); }
  void answerWith(demoserver::Response r) {
    // The response is captured by value, because the handler stays in use after this call has
    // returned and may answer several requests with it.
    server_->setHandler([r](const demoserver::Request&) { return r; });
  }

  util::Status getURL(const std::string& printer, const std::string& host,
                      const std::string& user = "user", const std::string& pass = "pass",
                      const std::string& locale = "en") {
    return getURLUsing(deps_.deps(), out(), err(), user, pass, printer, host, locale);
  }
  util::Status getMultiURL(const std::string& pairs, const std::string& user = "user",
                           const std::string& pass = "pass") {
    return getMultiURLUsing(deps_.deps(), out(), err(), user, pass, pairs, "en");
  }

  // Neither file exists at the start. Tests rely on that when they check with fileExists that
  // nothing was written.
  std::string out() const { return dir_.file("out.txt"); }
  std::string err() const { return dir_.file("err.txt"); }
  std::string host() const { return server_->hostPort(); }

  TempDir dir_;
  LogCapture log_;
  TestDeps deps_;
  std::unique_ptr<HttpsServer> server_;
};

// ---- Part: one printer URL ----

TEST(CraftRequestURLTest, EscapesOnlyThePrinterName) {
  struct Case {
    std::string host, printer, locale, url;
  };
  // In the printer name a blank becomes '+', and bytes other than letters, digits and "-_.~"
  // become %XX, each byte of a UTF-8 character by itself: C3 BC gives %C3%BC. Host and locale go
  // in as they are, so the locale "de&x=y" adds a query field x of its own.
  const std::vector<Case> cases = {
      {"srv1:9164", "Floor 2 Colour", "en",
       "https://srv1:9164/printer-url?printerName=Floor+2+Colour&serverName=srv1:9164&locale=en"},
      {"srv1", "a&b=c", "de&x=y",
       "https://srv1/printer-url?printerName=a%26b%3Dc&serverName=srv1&locale=de&x=y"},
      {"srv1", "B\xC3\xBCro", "en",
       "https://srv1/printer-url?printerName=B%C3%BCro&serverName=srv1&locale=en"},
      {"srv1", "+/%?#~-_.\t", "",
       "https://srv1/printer-url?printerName=%2B%2F%25%3F%23~-_.%09"
       "&serverName=srv1&locale="},
      {"", "", "en", "https:///printer-url?printerName=&serverName=&locale=en"},
  };
  for (const auto& c : cases) EXPECT_EQ(craftRequestURL(c.host, c.printer, c.locale), c.url);
}

TEST_F(PrinterURLTest, SendsEscapedPrinterNameAndBasicCredentials) {
  struct Case {
    std::string printer, user, pass, wantQueryPrinter;
  };
  const std::vector<Case> cases = {
      {"Floor 2 Colour", "user", "s3cret", "printerName=Floor+2+Colour"},
      {"a&b=c", "user", "s3cret", "printerName=a%26b%3Dc"},
      {"B\xC3\xBCro", "user", "s3cret", "printerName=B%C3%BCro"},
      // An empty password still sends the user name and the colon.
      {"Lab", "jo", "", "printerName=Lab"},
  };
  for (const auto& c : cases) {
    // The one server sees all the cases, so each is checked against the count before it.
    const size_t before = server_->requestCount();
    ASSERT_TRUE(getURL(c.printer, host(), c.user, c.pass)) << c.printer;
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    // The target is what went over the wire, and queryParam below is what a server reads after
    // undoing the escapes. Together they show that "a&b=c" is sent as "a%26b%3Dc" and still
    // arrives as one value.
    EXPECT_EQ(r.target,
              fmt::format("/printer-url?{}&serverName={}&locale=en", c.wantQueryPrinter, host()));
    EXPECT_EQ(r.queryParam("printerName"), c.printer);
    EXPECT_EQ(r.header("Authorization"), basicAuthHeader(c.user, c.pass));
  }
  // The expectations above rest on the helper, so it is itself held against a written-out value.
  EXPECT_EQ(basicAuthHeader("jo", ""), "Basic am86");
}

TEST_F(PrinterURLTest, WithoutProxyLogsTheExchangeAndNeverThePassword) {
  ASSERT_TRUE(getURL("Floor 2 Colour", host(), "jo", "hunter2"));
  const std::vector<std::string> want = {
      fmt::format(R"(SUPPORT: getURL is called for "jo", "Floor 2 Colour", "{}")", host()),
      fmt::format("SUPPORT: urlString: https://{0}/printer-url?printerName=Floor+2+Colour"
                  "&serverName={0}&locale=en",
                  host()),
      "SUPPORT: Getting printer url directly without proxy",
  };
  // The whole list is compared, so an added, missing or moved line fails the test.
  EXPECT_EQ(supportAndErrorLines(log_), want);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // Base64 is easily undone, so the encoded credentials must be absent as well as the plain
    // password. substr(6) cuts off "Basic ", so the code is found even where it stands without
    // that word.
    EXPECT_EQ(line.find(basicAuthHeader("jo", "hunter2").substr(6)), std::string::npos) << line;
  }
  // Having no proxy still costs one lookup, and the direct client is made once after it.
  EXPECT_EQ(deps_.proxyLookups, 1);
  EXPECT_EQ(deps_.directClients, 1);
}

TEST_F(PrinterURLTest, SuccessWritesTheBodyBytesExactly) {
  // The bodies are empty, ended by a line feed, and with CR LF, a blank and UTF-8 bytes inside:
  // none may be trimmed, converted or completed with a line end.
  for (const std::string body :
       {"", "https://print.example/p1\n", "https://x/p?q=1\r\n \xC3\xBC"}) {
    // An existing, longer file is emptied first.
    writeFile(out(), std::string(200, 'o'));
    // A success has nothing to say in the error file and must not empty it either.
    writeFile(err(), "earlier error");
    answerWith(demoserver::Response::text(200, body));
    ASSERT_TRUE(getURL("Lab", host()));
    EXPECT_EQ(readFile(out()), body);
    EXPECT_EQ(readFile(err()), "earlier error");
  }
  // With the file gone its mode comes from being created: 0644 less the umask, which is 0644 for a
  // umask of 022 and 0600 for 077.
  std::filesystem::remove(out());
  ASSERT_TRUE(getURL("Lab", host()));
  EXPECT_EQ(
      permissionsOf(out()), 0644 & ~[] {
        // umask has no form that only reads, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

TEST_F(PrinterURLTest, RefusalWritesItsMessageToTheErrorFile) {
  // A refusal ends in one of three ways. With a text under "message" that text goes to the error
  // file. A body that does not parse, or has another type in its place, such as HTML, nothing at
  // all, a list or the number 5, is logged as a parse failure. An object without the key, a null
  // message or a bare null counts as parsed with an empty message. The last two leave the error
  // file alone.
  struct Case {
    int status;
    std::string body;
    std::string wantErrFile;  // empty: the error file stays as it was
    std::string wantLastLine;
  };
  const std::string refusal = R"({"message":"Password expired","code":7})";
  const std::vector<Case> cases = {
      {401, refusal, "Password expired",
       R"(ERROR: got authentication message "{\"message\":\"Password expired\",\"code\":7}", from quorvine)"},
      {403, R"({"MESSAGE":"Ask IT \u00fc"})", "Ask IT \xC3\xBC",
       R"(ERROR: got authentication message "{\"MESSAGE\":\"Ask IT \\u00fc\"}", from quorvine)"},
      // A bad byte costs only itself: it becomes U+FFFD in the error file.
      {401, "{\"message\":\"Locked \xFF\"}", "Locked \xEF\xBF\xBD",
       R"(ERROR: got authentication message "{\"message\":\"Locked \xff\"}", from quorvine)"},
      {401, "<html><body>Denied</body></html>", "",
       "ERROR: failed to parse response body for unauthorised request, "
       "<html><body>Denied</body></html>"},
      {403, "", "", "ERROR: failed to parse response body for unauthorised request, "},
      {401, R"({"message":5})", "",
       R"(ERROR: failed to parse response body for unauthorised request, {"message":5})"},
      {401, "[]", "", "ERROR: failed to parse response body for unauthorised request, []"},
      {403, R"({"error":"nope"})", "",
       R"(ERROR: got empty message in response for unautorised request, {"error":"nope"})"},
      {401, R"({"message":null})", "",
       R"(ERROR: got empty message in response for unautorised request, {"message":null})"},
      {401, "null", "", "ERROR: got empty message in response for unautorised request, null"},
  };
  for (const auto& c : cases) {
    writeFile(out(), "earlier url");
    writeFile(err(), "earlier error");
    answerWith(demoserver::Response::json(c.status, c.body));
    // Each case has a capture of its own, so the last two lines looked at below come from this
    // request.
    LogCapture log;
    const auto result = getURL("Lab", host());
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().is(ErrAuthenticationFailed)) << result.error().text();
    // The earlier URL stays: a refusal touches the error file at most.
    EXPECT_EQ(readFile(out()), "earlier url");
    EXPECT_EQ(readFile(err()), c.wantErrFile.empty() ? "earlier error" : c.wantErrFile);
    const auto lines = supportAndErrorLines(log);
    // Guards the index below: size() is unsigned, and with fewer than two lines size() - 2 would
    // wrap round to a huge number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[lines.size() - 2],
        fmt::format("ERROR: failed to get printer url from server. got status : {}", c.status));
    EXPECT_EQ(lines.back(), c.wantLastLine);
  }
}

TEST_F(PrinterURLTest, OtherStatusesFailWithoutReadingTheBody) {
  // 204 belongs to the success codes of HTTP but brings no URL, so it fails here like 404 and 500:
  // only 200 is taken as an answer.
  for (const int status : {404, 500, 204}) {
    answerWith(demoserver::Response::json(status, R"({"message":"not for us"})"));
    LogCapture log;
    const auto result = getURL("Lab", host());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrGetURLReturnedNonOK)) << result.error().text();
    EXPECT_EQ(supportAndErrorLines(log).back(),
              fmt::format("ERROR: failed to get printer url from server. got status : {}", status));
    // The body has the very form of a refusal's message, yet it may not reach the error file,
    // since only 401 and 403 are treated as refusals.
    EXPECT_FALSE(fileExists(out()));
    EXPECT_FALSE(fileExists(err()));
  }
}

// What the client is told to read cannot be seen from the server's side: a
// recording client shows the request as handed over.
class RecordingClient : public http::Client {
 public:
  util::Expected<http::Response> send(const http::Request& request) override {
    // Keeps a copy, so the test can look at the request after send has returned.
    sent.push_back(request);
    // A plain 200 lets the command run to its end, so the test needs to look only at what was
    // sent.
    http::Response res;
    res.statusCode = 200;
    res.status = "200 OK";
    return res;
  }
  std::vector<http::Request> sent;
};

TEST(PrinterURLRequestTest, OnlyAnswersThatAreUsedHaveTheirBodyRead) {
  TempDir dir;
  LogCapture log;
  auto client = std::make_shared<RecordingClient>();
  // No proxy, so the direct client is the one used. The test holds the same object as the factory
  // and can read its record afterwards.
  const urlCommandDeps deps{[] { return std::pair<ClientPtr, bool>(nullptr, false); },
                            [client] { return client; }, [](std::chrono::milliseconds) {}};
  ASSERT_TRUE(getURLUsing(deps, dir.file("out"), dir.file("err"), "u", "", "P", "srv1:9164", "en"));
  ASSERT_EQ(client->sent.size(), 1u);
  const http::Request& request = client->sent[0];
  ASSERT_TRUE(request.bodyLimit);
  // bodyLimit gives the number of bytes to read for a status: 16 MiB for a URL, 1 MiB for a
  // refusal's message, and 0, which is no body, for the statuses whose text is not used.
  EXPECT_EQ(request.bodyLimit(200), 16u << 20);
  for (const int status : {401, 403}) EXPECT_EQ(request.bodyLimit(status), 1u << 20) << status;
  for (const int status : {204, 301, 404, 407, 500})
    EXPECT_EQ(request.bodyLimit(status), 0u) << status;
  // An empty password is not the same as no credentials: the user name is still handed over.
  ASSERT_TRUE(request.basicAuth());
  EXPECT_EQ(request.basicAuth()->user, "u");
  EXPECT_EQ(request.basicAuth()->password, "");
}

TEST_F(PrinterURLTest, BodyCutShortByTheTimeLimitFails) {
  // The body is 64 bytes sent one at a time, 50 ms apart, and so needs about 3.2 seconds. The head
  // arrives within the 300 ms and the body does not, which sets this failure apart from a server
  // that gives no answer.
  deps_.timeout = 300ms;
  demoserver::Response slow = demoserver::Response::text(200, std::string(64, 'u'));
  slow.trickleBytes = 1;
  slow.trickleInterval = 50ms;
  answerWith(slow);
  auto result = getURL("Lab", host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrGetURLBodyReadFailed)) << result.error().text();
  EXPECT_TRUE(log_.contains("ERROR: failed to read url from the response. err : "));
  EXPECT_FALSE(fileExists(out()));

  // A refusal whose body never arrives whole is logged by its head alone,
  // leaving out credentials that the server echoed back.
  slow.status = 401;
  slow.headers = {{"Authorization", basicAuthHeader("user", "pass")}, {"X-Trace", "t1"}};
  answerWith(slow);
  result = getURL("Lab", host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrAuthenticationFailed)) << result.error().text();
  // log_ holds the lines of both requests; the last one belongs to the refusal.
  const std::string line = supportAndErrorLines(log_).back();
  EXPECT_TRUE(line.starts_with(
      "ERROR: failed to read response body for unauthorised request, {Status:401 Unauthorized "))
      << line;
  // The other header has to be there: it shows that headers are logged at all, and so that the
  // missing Authorization was left out on purpose.
  EXPECT_NE(line.find("X-Trace:[t1]"), std::string::npos) << line;
  EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  EXPECT_EQ(line.find(basicAuthHeader("user", "pass").substr(6)), std::string::npos) << line;
  // With no whole body there is no message to keep, so the error file is not created.
  EXPECT_FALSE(fileExists(err()));
}

TEST_F(PrinterURLTest, ServerNameThatWouldMoveTheRequestIsRejectedBeforeSending) {
  const std::vector<std::string> names = {
      "",
      host() + " x",
      host() + "/other",
      host() + "?printerName=x",
      host() + "#x",
      "attacker@" + host(),
  };
  for (const auto& name : names) {
    LogCapture log;
    const auto result = getURL("Lab", name);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().is(ErrHTTPQueryCreateFailed)) << result.error().text();
    const auto lines = supportAndErrorLines(log);
    // The call, the urlString and the error are all there is. The line about going direct is
    // absent, because no request could be built to send.
    ASSERT_EQ(lines.size(), 3u) << name;
    EXPECT_TRUE(lines[1].starts_with("SUPPORT: urlString: https://" + name + "/printer-url?"));
    EXPECT_TRUE(lines[2].starts_with("ERROR: failed to create http query err : ")) << lines[2];
  }
  // Counting connections is stricter than counting requests. All names but the empty one contain
  // the address of the running server, so a request that got through could have reached it.
  EXPECT_EQ(server_->connectionCount(), 0u);
  EXPECT_FALSE(fileExists(out()));
}

TEST_F(PrinterURLTest, NoAnswerFromTheServerIsGetURLFailed) {
  const auto result = getURL("Lab", fmt::format("127.0.0.1:{}", closedPort()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrGetURLFailed)) << result.error().text();
  const auto lines = supportAndErrorLines(log_);
  // The line about going direct comes before the attempt, so it is in the log although nothing
  // answered.
  EXPECT_EQ(lines[2], "SUPPORT: Getting printer url directly without proxy");
  EXPECT_TRUE(lines[3].starts_with("ERROR: failed to get printer url from server err : "));
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(PrinterURLTest, UnwritableFilesAreReported) {
  // A file in a missing folder: one ERROR line names it, and the command's
  // own result stays (the refusal's when its message cannot be kept).
  const std::string missing = dir_.file("no/such/dir/file");
  struct Case {
    std::string what;
    demoserver::Response answer;
    std::string outFile, errFile;
    const util::Error* want;
    std::string wantLine;
  };
  // The rows differ in what a lost file means. Without its URL a getURL run has failed, so the
  // result becomes the file error; the lost message only costs the caller the explanation, so the
  // refusal stays the result.
  const std::vector<Case> cases = {
      {"output file", demoserver::Response::text(200, "https://print.example/ipp/p1"), missing,
       err(), &ErrURLOutputFileCreationFailed,
       fmt::format(R"(ERROR: failed to write url in file "{0}". err : open {0}: )"
                   "No such file or directory",
                   missing)},
      {"error file", demoserver::Response::json(401, R"({"message":"locked"})"), out(), missing,
       &ErrAuthenticationFailed,
       fmt::format(R"(ERROR: failed to write error message to file "{0}". err : open {0}: )"
                   "No such file or directory",
                   missing)},
  };
  for (const auto& c : cases) {
    answerWith(c.answer);
    const auto result =
        getURLUsing(deps_.deps(), c.outFile, c.errFile, "user", "pass", "Lab", host(), "en");
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().is(*c.want)) << c.what << ": " << result.error().text();
    EXPECT_EQ(supportAndErrorLines(log_).back(), c.wantLine) << c.what;
  }
}

TEST_F(PrinterURLTest, FailedWritesLeaveTheEarlierFilesAsTheyWere) {
  writeFile(out(), "earlier url");
  writeFile(err(), "earlier error");
  // 10000 bytes are more than the 4096 allowed below, so the file opens and the write itself
  // fails, a later point than the missing folder of the test before.
  const std::string big(10000, 'u');
  // One handler serves all three runs and picks the answer by printer name. It takes big by
  // reference, which works because big lives until the last request is over.
  answerWith([&](const demoserver::Request& r) {
    if (r.queryParam("printerName") == "Locked") {
      return demoserver::Response::json(401, R"({"message":")" + big + R"("})");
    }
    if (r.queryParam("printerName") == "Big") return demoserver::Response::text(200, big);
    return demoserver::Response::text(200, "https://print.example/small");
  });
  // Set only after the earlier files are written. From here on a write that takes a file past 4096
  // bytes fails with "File too large".
  testsupport::FileSizeLimit full(4096);

  auto result = getURL("Big", host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrURLOutputFileCreationFailed)) << result.error().text();
  EXPECT_EQ(supportAndErrorLines(log_).back(),
            fmt::format(R"(ERROR: failed to write url in file "{0}". err : write {0}: )"
                        "File too large",
                        out()));

  result = getURL("Locked", host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrAuthenticationFailed)) << result.error().text();
  EXPECT_EQ(supportAndErrorLines(log_).back(),
            fmt::format(R"(ERROR: failed to write error message to file "{0}". err : write {0}: )"
                        "File too large",
                        err()));

  // getMultiURL: the pair whose line no longer fits fails the run, and the
  // lines before it are not put in place either.
  result =
      getMultiURL(fmt::format("{{Printer:Small,Server:{0}}},{{Printer:Big,Server:{0}}}", host()));
  ASSERT_FALSE(result);
  // getMultiURL hands back the file system's text as it is, without the "failed to write url in
  // file" wording that getURL logs.
  EXPECT_EQ(result.error().text(), "write " + out() + ": File too large");

  // Looked at after all three runs, so none of them may have emptied, shortened or replaced either
  // file.
  EXPECT_EQ(readFile(out()), "earlier url");
  EXPECT_EQ(readFile(err()), "earlier error");
}

TEST_F(PrinterURLTest, UnreachableProxyFallsBackToTheDirectClient) {
  // Nothing listens on this port, so the connection to the proxy is refused before any tunnel is
  // asked for.
  deps_.proxy = fmt::format("http://127.0.0.1:{}", closedPort());
  ASSERT_TRUE(getURL("Lab", host()));
  const auto lines = supportAndErrorLines(log_);
  // The four lines are the call, the urlString, the proxy's failure and the switch to the direct
  // client.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("ERROR: Retrieving URL through proxy failed error: "));
  EXPECT_EQ(lines[3], "SUPPORT: Getting printer url directly without proxy");
  // The attempt through the proxy never reached the server, so only the direct request counts.
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(readFile(out()), "https://print.example/ipp/p1");
}

TEST_F(PrinterURLTest, AnswerThroughAReachableProxyIsFinal) {
  Tinyproxy proxy(dir_);
  ASSERT_TRUE(proxy.ready());
  deps_.proxy = proxy.address();

  // A failure status is the telling case: it was sent by the server itself through the tunnel, so
  // it must not lead to a second, direct try. The request count of 1 and the absent log line both
  // show that.
  answerWith(demoserver::Response::text(404, "no such printer"));
  auto result = getURL("Lab", host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrGetURLReturnedNonOK)) << result.error().text();
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_FALSE(log_.contains("Getting printer url directly without proxy"));

  answerWith(demoserver::Response::text(200, "https://print.example/lab"));
  ASSERT_TRUE(getURL("Lab", host(), "user", ""));
  EXPECT_EQ(readFile(out()), "https://print.example/lab");
  // The header is read at the far end of the tunnel, where the user name and colon must arrive
  // even with an empty password.
  EXPECT_EQ(server_->requests().back().header("Authorization"), basicAuthHeader("user", ""));
  EXPECT_FALSE(log_.contains("Getting printer url directly without proxy"));
}

TEST_F(PrinterURLTest, ProxyRefusingTheTunnelCountsAsNoAnswer) {
  // This proxy only tunnels to a port where the server is not.
  Tinyproxy proxy(dir_, closedPort());
  // The port given to the proxy cannot be the server's: the server is holding its own while
  // closedPort asks the kernel for a free one. Every tunnel to host() is therefore refused.
  ASSERT_TRUE(proxy.ready());
  deps_.proxy = proxy.address();
  ASSERT_TRUE(getURL("Lab", host()));
  const auto lines = supportAndErrorLines(log_);
  // The same four lines as for a proxy that is not there: a refused tunnel says nothing about the
  // printer server, so the direct client still gets its turn.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("ERROR: Retrieving URL through proxy failed error: "));
  EXPECT_EQ(lines[3], "SUPPORT: Getting printer url directly without proxy");
  EXPECT_EQ(server_->requestCount(), 1u);
}

// ---- Part: several printer URLs ----

TEST_F(PrinterURLTest, MultiWritesOneLinePerPairInOrder) {
  HttpsServer other([](const demoserver::Request& r) {
    return demoserver::Response::text(200, "https://other/" + r.queryParam("printerName") + "\n");
  });
  ASSERT_TRUE(other.start());
  answerWith([](const demoserver::Request& r) {
    return demoserver::Response::text(200, "https://main/" + r.queryParam("printerName"));
  });
  // Doubled braces are literal ones for fmt. Hall goes back to the first server after Lab has gone
  // to the other, so the connection check below covers a reuse with a different server in between.
  const std::string pairs = fmt::format(
      "{{Printer:Floor 2 "
      "Colour,Server:{0}}},{{Printer:Lab,Server:{1}}},{{Printer:Hall,Server:{0}}}",
      host(), other.hostPort());
  ASSERT_TRUE(getMultiURL(pairs, "jo", "pw"));

  // A body that already ends in a line feed still gets one more.
  EXPECT_EQ(readFile(out()),
            "https://main/Floor 2 Colour\nhttps://other/Lab\n\nhttps://main/Hall\n");
  const auto lines = supportAndErrorLines(log_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format(R"(SUPPORT: getMultiURL is called for "jo", )"
                                  "[{{printer:Floor 2 Colour server:{0}}} "
                                  "{{printer:Lab server:{1}}} {{printer:Hall server:{0}}}]",
                                  host(), other.hostPort()));
  EXPECT_EQ(lines[1], fmt::format("SUPPORT: urlString: https://{0}/printer-url?"
                                  "printerName=Floor+2+Colour&serverName={0}&locale=en",
                                  host()));
  // One line for the run and two for each of the three pairs, the urlString and the note about
  // going direct: 1 + 3 * 2 = 7.
  EXPECT_EQ(lines.size(), 7u);

  // One proxy detection and one direct client for the whole run, whose
  // connection to a server serves every pair for that server.
  EXPECT_EQ(deps_.proxyLookups, 1);
  EXPECT_EQ(deps_.directClients, 1);
  // Floor 2 Colour and Hall are two requests over a single connection. A client made anew for each
  // pair would show two connections here.
  EXPECT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(server_->connectionCount(), 1u);
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.header("Authorization"), basicAuthHeader("jo", "pw"));
  }
  const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  // The base is 0666 here and 0644 for getURL, so the two differ under a umask such as 002: 0664
  // against 0644.
  EXPECT_EQ(permissionsOf(out()), 0666 & ~mask);
}

TEST_F(PrinterURLTest, MultiLogsThePairsAsGivenAndTheServersTextEscaped) {
  // The pairs are the caller's option value: its line feed and tab pass as
  // they are. A server's text in the same run is escaped.
  answerWith(demoserver::Response::json(401, "not\njson"));
  const auto result = getMultiURL(fmt::format("{{Printer:Floor\n2\tColour,Server:{}}}", host()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrAuthenticationFailed)) << result.error().text();
  const auto lines = supportAndErrorLines(log_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format("SUPPORT: getMultiURL is called for \"user\", "
                                  "[{{printer:Floor\n2\tColour server:{}}}]",
                                  host()));
  // The expected text has a backslash and an 'n' where the body had a line feed, so a server's
  // answer cannot begin a log line of its own.
  EXPECT_TRUE(
      log_.contains("ERROR: failed to parse response body for unauthorised request, "
                    "not\\njson"));
}

TEST_F(PrinterURLTest, MultiStopsAtTheFirstFailureKeepingEarlierLines) {
  answerWith([](const demoserver::Request& r) {
    if (r.queryParam("printerName") == "C") {
      return demoserver::Response::json(401, R"({"message":"no access to C"})");
    }
    return demoserver::Response::text(200, "url-" + r.queryParam("printerName"));
  });
  const std::string pairs = fmt::format(
      "{{Printer:A,Server:{0}}},{{Printer:B,Server:{0}}},{{Printer:C,Server:{0}}},"
      "{{Printer:D,Server:{0}}}",
      host());
  const auto result = getMultiURL(pairs);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrAuthenticationFailed)) << result.error().text();
  // A refusal keeps the lines of the pairs before it, unlike a failed write to the output file,
  // after which none of them are put in place.
  EXPECT_EQ(readFile(out()), "url-A\nurl-B\n");
  EXPECT_EQ(readFile(err()), "no access to C");
  // A, B and the refused C were asked; D no longer was.
  EXPECT_EQ(server_->requestCount(), 3u);
}

TEST_F(PrinterURLTest, MultiPausesOnceBeforeTheTenthPair) {
  std::vector<size_t> requestsBeforePause;
  // Notes how many requests the server has had at the moment of each pause.
  deps_.onPause = [&] { requestsBeforePause.push_back(server_->requestCount()); };
  std::string pairs;
  for (int i = 0; i < 12; ++i) {
    // The comma goes before each item but the first. One after the last item would open an empty
    // item, and the whole value would be rejected.
    pairs += fmt::format("{}{{Printer:P{},Server:{}}}", i ? "," : "", i, host());
  }
  ASSERT_TRUE(getMultiURL(pairs));
  // One entry of 9 means a single pause, after P0 to P8 and before P9, the tenth pair. The two
  // pairs after that bring no further pause.
  EXPECT_EQ(requestsBeforePause, std::vector<size_t>{9});
  EXPECT_EQ(deps_.pauses, std::vector<std::chrono::milliseconds>{1s});
  EXPECT_EQ(server_->requestCount(), 12u);
}

TEST_F(PrinterURLTest, MultiCreatesTheOutputFileBeforeTheFirstRequest) {
  // The new file is made before the first request and replaces the earlier
  // one at the end of the run, holding the lines of the pairs that passed:
  // none here.
  writeFile(out(), "stale\nlines\n");
  // Set while the server answers and read here afterwards. The test's own thread is waiting inside
  // getMultiURL at that time, so the handler runs on another one, hence the atomics.
  std::atomic<bool> earlierAtFirstRequest{false};
  std::atomic<size_t> filesAtFirstRequest{0};
  answerWith([&](const demoserver::Request&) {
    // The count already includes the request being answered, so it is 1 for the first.
    if (server_->requestCount() == 1) {
      earlierAtFirstRequest = readFile(out()) == "stale\nlines\n";
      // The distance from a fresh iterator to the end iterator is the number of entries in the
      // folder.
      filesAtFirstRequest = std::distance(std::filesystem::directory_iterator(dir_.path()),
                                          std::filesystem::directory_iterator());
    }
    return demoserver::Response::text(404, "");
  });
  const auto result = getMultiURL(fmt::format("{{Printer:A,Server:{}}}", host()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrGetURLReturnedNonOK)) << result.error().text();
  EXPECT_TRUE(earlierAtFirstRequest);
  EXPECT_EQ(filesAtFirstRequest, 2u);  // the earlier file and the new one beside it
  // The stale lines are gone although the run failed: the new file took their place with no line
  // in it.
  EXPECT_EQ(readFile(out()), "");
  // A single entry is left, so the new file did not stay behind under a second name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);

  // When it cannot be created, nothing is sent and the file system's error
  // is the result.
  const std::string missing = dir_.file("missing/out.txt");
  const auto failed = getMultiURLUsing(deps_.deps(), missing, err(), "u", "p",
                                       fmt::format("{{Printer:A,Server:{}}}", host()), "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "open " + missing + ": No such file or directory");
  // Still the one request of the first run; the second sent none.
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(PrinterURLTest, MultiRejectsAMalformedValueBeforeAnythingElse) {
  // The last value has a good first pair followed by an empty item. It is rejected as a whole, and
  // the good pair is not asked for either.
  const std::vector<std::string> values = {"", "{Printer:A}",
                                           fmt::format("{{Printer:A,Server:{}}},", host())};
  for (const auto& value : values) {
    const auto result = getMultiURL(value);
    ASSERT_FALSE(result) << value;
    EXPECT_TRUE(result.error().text().starts_with("printerServerPair item "))
        << result.error().text();
  }
  // The value is parsed before the proxy lookup, the requests and the output file, so a malformed
  // one leaves no trace in any of them.
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(deps_.proxyLookups, 0);
  EXPECT_FALSE(fileExists(out()));
}

// ---- The real binary: exit codes ----

TEST_F(PrinterURLTest, BinaryExitCodes) {
  answerWith([](const demoserver::Request& r) {
    if (r.queryParam("printerName") == "Locked") {
      return demoserver::Response::json(401, R"({"message":"account locked"})");
    }
    return demoserver::Response::text(200, "https://print.example/" + r.queryParam("printerName"));
  });
  // Rows that leave out the proxy get an empty one, which stands for a user without a proxy.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::string proxy;  // the user's proxy setting; empty: none
  };
  // The binary's proxy is the one of each case, whatever this process has.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  Tinyproxy tinyproxy(dir_);
  ASSERT_TRUE(tinyproxy.ready());
  const std::string unreachable = fmt::format("127.0.0.1:{}", closedPort());
  // The codes expected are 0 for success, 10 for a refusal, 16 for a server name that makes no
  // request, 17 for a server that does not answer and 1 for a malformed pair value. The row with A
  // reachable and B not also shows that A's line is kept when the run ends in 17.
  const std::vector<Case> cases = {
      {{"-command", "getURL", "-printer", "Lab", "-serverName", host()},
       0,
       "https://print.example/Lab",
       "",
       ""},
      {{"-command", "getURL", "-printer", "Locked", "-serverName", host()},
       10,
       "",
       "account locked",
       ""},
      {{"-command", "getURL", "-printer", "Lab", "-serverName", "bad name"}, 16, "", "", ""},
      {{"-command", "getURL", "-printer", "Lab", "-serverName", unreachable}, 17, "", "", ""},
      {{"-command", "getMultiURL", "-printerServerPair",
        fmt::format("{{Printer:A,Server:{0}}},{{Printer:B,Server:{0}}}", host())},
       0,
       "https://print.example/A\nhttps://print.example/B\n",
       "",
       ""},
      {{"-command", "getMultiURL", "-printerServerPair",
        fmt::format("{{Printer:A,Server:{0}}},{{Printer:B,Server:{1}}}", host(), unreachable)},
       17,
       "https://print.example/A\n",
       "",
       ""},
      {{"-command", "getMultiURL", "-printerServerPair", "{Printer:A}"}, 1, "", "", ""},
      // Through the real proxy, and past a proxy that is not there.
      {{"-command", "getURL", "-printer", "Lab", "-serverName", host()},
       0,
       "https://print.example/Lab",
       "",
       tinyproxy.address().substr(7)},
      {{"-command", "getURL", "-printer", "Locked", "-serverName", host()},
       10,
       "",
       "account locked",
       tinyproxy.address().substr(7)},
      {{"-command", "getMultiURL", "-printerServerPair",
        fmt::format("{{Printer:A,Server:{0}}},{{Printer:B,Server:{0}}}", host())},
       0,
       "https://print.example/A\nhttps://print.example/B\n",
       "",
       unreachable},
  };
  for (const auto& c : cases) {
    // A fresh working folder for each run: the log and the two printers files are written there
    // under relative names, so what is read below cannot come from an earlier row.
    TempDir run;
    std::vector<std::string> argv = {testsupport::binaryPath(), "-logFile", "run.log"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With no proxy the entry is "https_proxy=", an empty value that counts as no proxy. A run
    // that hangs is killed after 20 seconds and gives the exit code -1, which no row expects.
    const auto r = testsupport::runProcess(argv, run.path(), {"https_proxy=" + c.proxy}, 20s);
    const std::string logText = readFile(run.file("run.log"));
    // args[3] is the printer name or the pair list in every row and tells in a failure message
    // which row it was.
    EXPECT_EQ(r.exitCode, c.code) << c.args[3] << "\n" << logText;
    // readFile gives an empty string for a missing file too, so a row that expects "" accepts an
    // empty file as well as none.
    EXPECT_EQ(readFile(run.file("printers.out")), c.out) << c.args[3];
    EXPECT_EQ(readFile(run.file("printers.err")), c.err) << c.args[3];
    if (c.code != 0) {
      // Whatever the code, a failed run must leave its reason in the log.
      EXPECT_NE(logText.find("ERROR: error : "), std::string::npos) << logText;
    }
    // A proxy that answers is final; one that does not is passed by.
    const bool wentDirect =
        logText.find("Getting printer url directly without proxy") != std::string::npos;
    const bool proxyAnswers = !c.proxy.empty() && c.proxy != unreachable;
    // The runs ending in 1 or 16 stop before a request goes out, so they log no direct access
    // although no proxy answered, and the comparison would fail for them. Success and refusal both
    // mean that the server was reached.
    if (c.code == 0 || c.code == 10) {
      EXPECT_EQ(wentDirect, !proxyAnswers) << logText;
    }
    // This run succeeds all the same, so only the log can show that the proxy was tried before it
    // was passed by.
    if (c.proxy == unreachable) {
      EXPECT_NE(logText.find("ERROR: Retrieving URL through proxy failed error: "),
                std::string::npos)
          << logText;
    }
  }
}

}  // namespace
}  // namespace discovery
