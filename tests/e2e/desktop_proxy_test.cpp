// The real binary with the proxy a Linux desktop names: GNOME's settings in
// the GSettings keyfile back-end (written with the gsettings command and
// the real schema), KDE's kioslaverc, proxy auto-configuration scripts
// served over plain HTTP or from a file, and tinyproxy as the proxy they
// name. Each test runs in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo-print-server/https_server.h"
#include "support/plain_http_server.h"
#include "support/run_process.h"
#include "support/tinyproxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PlainHttpServer;
using testsupport::readFile;
using testsupport::TempDir;

std::string pacAnswering(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return '" + answer + "'; }";
}

class DesktopProxyE2E : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    ASSERT_TRUE(proxy_.start(&error)) << error;
    // The child's environment: a private configuration folder, the keyfile
    // back-end, and no proxy variable or session of this process.
    env_ = {"HOME=" + dir_.path(),
            "XDG_CONFIG_HOME=" + dir_.file("config"),
            "XDG_CONFIG_DIRS=" + dir_.file("xdg"),
            "GSETTINGS_BACKEND=keyfile",
            "XDG_CURRENT_DESKTOP",
            "https_proxy",
            "HTTPS_PROXY",
            "http_proxy",
            "HTTP_PROXY",
            "all_proxy",
            "ALL_PROXY",
            "no_proxy",
            "NO_PROXY"};
  }

  std::string tinyproxy() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }

  void gsettings(const std::string& schema, const std::string& key, const std::string& value) {
    const auto r = testsupport::runProcess({"/usr/bin/gsettings", "set", schema, key, value},
                                           dir_.path(), env_);
    ASSERT_EQ(r.exitCode, 0) << "gsettings set " << key << ": " << r.err;
  }

  void kioslaverc(const std::string& text) {
    std::filesystem::create_directories(dir_.file("config"));
    testsupport::writeFile(dir_.file("config/kioslaverc"), text);
  }

  // getURL of the print server's printer, with `extra` environment entries.
  testsupport::ProcessResult getURL(const std::vector<std::string>& extra,
                                    std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    tunnelsBefore_ = tunnels();
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::runProcess({testsupport::binaryPath(), "-command", "getURL", "-printer",
                                      "Lab", "-serverName", server_.hostPort(), "-user", "u",
                                      "-pass", "p", "-zklog.dev", "-logFile", dir_.file("run.log")},
                                     dir_.path(), env, timeout);
    elapsed_ = std::chrono::steady_clock::now() - start;
    log_ = readFile(dir_.file("run.log"));
    return r;
  }

  // The request reached the print server, through tinyproxy or not.
  void expectAnswered(const testsupport::ProcessResult& r, bool throughProxy) {
    EXPECT_EQ(r.exitCode, 0) << log_ << r.err;
    EXPECT_EQ(readFile(dir_.file("printers.out")), "https://print.example/Lab");
    EXPECT_EQ(tunnels() - tunnelsBefore_, throughProxy ? 1u : 0u) << log_ << proxy_.log();
    EXPECT_EQ(log_.find("Getting printer url directly without proxy") != std::string::npos,
              !throughProxy)
        << log_;
    // GLib has nothing to say on the standard error either.
    EXPECT_EQ(r.err, "");
  }

  bool logHas(const std::string& text) const { return log_.find(text) != std::string::npos; }

  // CONNECT tunnels to the print server that tinyproxy has opened so far.
  size_t tunnels() const {
    const std::string log = proxy_.log();
    const std::string line = "CONNECT " + server_.hostPort() + " HTTP/1.1";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  TempDir dir_;
  demoserver::HttpsServer server_{[](const demoserver::Request&) {
                                    return demoserver::Response::text(200,
                                                                      "https://print.example/Lab");
                                  },
                                  demoserver::ServerOptions{"127.0.0.1", 0, "localhost"}};
  testsupport::Tinyproxy proxy_;
  std::vector<std::string> env_;
  std::string log_;
  size_t tunnelsBefore_ = 0;
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(DesktopProxyE2E, GnomeScriptNamesTheProxy) {
  PlainHttpServer pac([&](const std::string&) -> PlainHttpServer::Reply {
    return {200,
            "function FindProxyForURL(url, host) {\n"
            "  alert('asked for ' + host + '\\nsecond line');\n"
            "  if (isPlainHostName(host) || !shExpMatch(url, 'https://*')) return 'DIRECT';\n"
            "  return 'PROXY " +
                tinyproxy() + "; DIRECT';\n}\n"};
  });
  std::string error;
  ASSERT_TRUE(pac.start(&error)) << error;
  gsettings("org.gnome.system.proxy", "mode", "auto");
  gsettings("org.gnome.system.proxy", "autoconfig-url", pac.url("/proxy.pac"));

  const auto r = getURL({"XDG_CURRENT_DESKTOP=ubuntu:GNOME"});
  expectAnswered(r, true);
  EXPECT_EQ(pac.requestCount(), 1u);
  EXPECT_TRUE(logHas("DEV: detected proxy settings \"http://" + tinyproxy() + "\", will use proxy"))
      << log_;
  EXPECT_TRUE(logHas(
      R"(DEV: proxy auto-configuration script alert: "asked for www.example.com\nsecond line")"))
      << log_;
}

TEST_F(DesktopProxyE2E, GnomeManualSetting) {
  gsettings("org.gnome.system.proxy", "mode", "manual");
  gsettings("org.gnome.system.proxy.http", "host", "127.0.0.1");
  gsettings("org.gnome.system.proxy.http", "port", std::to_string(proxy_.port()));
  expectAnswered(getURL({"XDG_CURRENT_DESKTOP=GNOME"}), true);

  // Another session leaves GNOME's settings alone.
  expectAnswered(getURL({"XDG_CURRENT_DESKTOP=XFCE"}), false);
  EXPECT_TRUE(logHas("SUPPORT: No windows proxy is set")) << log_;
}

TEST_F(DesktopProxyE2E, KdeManualSettingAndScript) {
  kioslaverc("[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " +
             std::to_string(proxy_.port()) + "\n");
  expectAnswered(getURL({"XDG_CURRENT_DESKTOP=KDE"}), true);

  testsupport::writeFile(dir_.file("proxy.pac"), pacAnswering("PROXY " + tinyproxy()));
  kioslaverc("[Proxy Settings]\nProxyType=2\nProxy Config Script=file://" + dir_.file("proxy.pac") +
             "\n");
  expectAnswered(getURL({"XDG_CURRENT_DESKTOP=KDE"}), true);
}

TEST_F(DesktopProxyE2E, EnvironmentWinsOverTheDesktop) {
  gsettings("org.gnome.system.proxy", "mode", "manual");
  gsettings("org.gnome.system.proxy.http", "host", "127.0.0.1");
  gsettings("org.gnome.system.proxy.http", "port", "1");  // nothing listens there
  expectAnswered(getURL({"XDG_CURRENT_DESKTOP=GNOME", "http_proxy=http://" + tinyproxy()}), true);
}

TEST_F(DesktopProxyE2E, ScriptsThatNameNoProxy) {
  // Each ends on the direct client, quickly; the error ones with an ERROR
  // line of the proxy detection.
  struct Case {
    const char* name;
    std::string script;  // empty: the server answers 404
    const char* logLine;
  };
  const Case cases[] = {
      {"direct first", pacAnswering("DIRECT; PROXY 127.0.0.1:1"),
       "SUPPORT: No windows proxy is set"},
      {"cannot be fetched", "",
       "ERROR: Failed to detect windows proxy settings cannot fetch the proxy auto-configuration "
       "script"},
      {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }",
       R"(ERROR: Failed to detect windows proxy settings the proxy auto-configuration script failed: "Error: no")"},
      {"answers a number", "function FindProxyForURL(url, host) { return 3128; }",
       "answered with a number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainHttpServer pac([&](const std::string&) -> PlainHttpServer::Reply {
      if (c.script.empty()) return {404, "gone"};
      return {200, c.script};
    });
    std::string error;
    ASSERT_TRUE(pac.start(&error)) << error;
    gsettings("org.gnome.system.proxy", "mode", "auto");
    gsettings("org.gnome.system.proxy", "autoconfig-url", pac.url("/proxy.pac"));
    expectAnswered(getURL({"XDG_CURRENT_DESKTOP=GNOME"}), false);
    EXPECT_TRUE(logHas(c.logLine)) << log_;
    EXPECT_LT(elapsed_, 5s);
  }
}

TEST_F(DesktopProxyE2E, ScriptThatLoopsForEverEndsAtItsTimeLimit) {
  testsupport::writeFile(dir_.file("loop.pac"),
                         "function FindProxyForURL(url, host) {\n"
                         "  for (;;) { try { while (true) {} } catch (e) {} }\n}\n");
  kioslaverc("[Proxy Settings]\nProxyType=2\nProxy Config Script=" + dir_.file("loop.pac") + "\n");
  const auto r = getURL({"XDG_CURRENT_DESKTOP=KDE"});
  expectAnswered(r, false);
  EXPECT_TRUE(
      logHas("ERROR: Failed to detect windows proxy settings the proxy auto-configuration "
             "script ran out of time"))
      << log_;
  EXPECT_GT(elapsed_, 9s);
  EXPECT_LT(elapsed_, 14s);
}

// A process's state letter and parent from /proc/PID/stat; none when it
// has gone.
std::optional<std::pair<char, pid_t>> processState(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  char state = 0;
  pid_t parent = 0;
  // After the name in brackets: the state, then the parent's id.
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return std::nullopt;
  return std::make_pair(state, parent);
}

// Running, or stopped: not gone, and not a zombie that only waits for its
// parent.
bool alive(pid_t pid) {
  const auto state = processState(std::to_string(pid));
  return state && state->first != 'Z';
}

// The processes whose parent is `parent` and whose program is the proxy
// script's worker.
std::vector<pid_t> scriptWorkersOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = processState(name);
    if (!state || state->second != parent) continue;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.filename() == "printer-discovery-pac") found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(DesktopProxyE2E, TheScriptsProcessEndsWithTheProgram) {
  // The program killed while its script loops: the script's process, busy
  // and never reading, goes with it rather than running on.
  testsupport::writeFile(dir_.file("loop.pac"),
                         "function FindProxyForURL(url, host) { while (true) {} }\n");
  kioslaverc("[Proxy Settings]\nProxyType=2\nProxy Config Script=" + dir_.file("loop.pac") + "\n");
  testsupport::BackgroundProcess program(
      {"/usr/bin/env", "XDG_CURRENT_DESKTOP=KDE", "XDG_CONFIG_HOME=" + dir_.file("config"),
       testsupport::binaryPath(), "-command", "getURL", "-printer", "Lab", "-serverName",
       server_.hostPort(), "-out", dir_.file("printers.out"), "-logFile", dir_.file("run.log")});
  ASSERT_GT(program.pid(), 0);
  std::vector<pid_t> workers;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (workers.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    workers = scriptWorkersOf(program.pid());
  }
  ASSERT_EQ(workers.size(), 1u);
  // Confined, and then in the script's loop: past the start-up check of its
  // parent, which would end it on its own.
  const std::string status = "/proc/" + std::to_string(workers[0]) + "/status";
  while (readFile(status).find("Seccomp:\t2") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);

  ::kill(program.pid(), SIGKILL);
  const auto gone = std::chrono::steady_clock::now() + 3s;
  while (alive(workers[0]) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(workers[0])) << "the script's process outlived the program";
}

// A resolver that hears every query and answers none.
class SilentResolver {
 public:
  explicit SilentResolver(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok_) thread_ = std::thread([this] { swallow(); });
  }
  ~SilentResolver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_; }

 private:
  void swallow() {
    char buffer[2048];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd_, buffer, sizeof buffer, 0) > 0) ++queries_;
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST_F(DesktopProxyE2E, ScriptLookupOfAResolverThatNeverAnswers) {
  ASSERT_TRUE(testsupport::replaceSystemFile(
      dir_, "/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:3\n"));
  SilentResolver resolver("127.0.0.53");
  ASSERT_TRUE(resolver.ok());
  testsupport::writeFile(
      dir_.file("lookup.pac"),
      pacAnswering("") +
          "\nfunction FindProxyForURLEx(url, host) {\n"
          "  return isResolvable('wpad-check.corp.example') ? 'DIRECT' : 'PROXY " +
          tinyproxy() + "';\n}\n");
  kioslaverc("[Proxy Settings]\nProxyType=2\nProxy Config Script=file://" +
             dir_.file("lookup.pac") + "\n");
  // The lookup gives up with the script's time: the name counts as not
  // resolvable, and the script's answer is used.
  const auto r = getURL({"XDG_CURRENT_DESKTOP=KDE"});
  expectAnswered(r, true);
  EXPECT_GE(resolver.queries(), 1);
  EXPECT_GT(elapsed_, 9s);
  EXPECT_LT(elapsed_, 14s);
}

TEST_F(DesktopProxyE2E, ListPrintersWithManyCandidatesUnderAScript) {
  // 3 search domains: 4 × 21 names and localhost, each asking for its
  // proxy at once; one name answers.
  ASSERT_TRUE(
      testsupport::replaceSystemFile(dir_, "/etc/resolv.conf",
                                     "search a.example b.example c.example\nnameserver 127.0.0.1\n"
                                     "options timeout:1 attempts:1\n"));
  ASSERT_TRUE(testsupport::replaceSystemFile(
      dir_, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.3 rpc.zk-printer-discovery-3.b.example\n"));
  demoserver::HttpsServer printers(
      [](const demoserver::Request& r) {
        if (r.path == "/printers")
          return demoserver::Response::json(200, R"([{"name":"Lab","description":"d"}])");
        return demoserver::Response::text(404, "not found");
      },
      demoserver::ServerOptions{"127.0.0.3", 9164, "localhost"});
  std::string error;
  ASSERT_TRUE(printers.start(&error)) << error;
  PlainHttpServer pac([&](const std::string&) -> PlainHttpServer::Reply {
    return {200,
            "function FindProxyForURL(url, host) {\n"
            "  return isInNet(myIpAddress(), '10.0.0.0', '255.0.0.0') ? 'DIRECT'\n"
            "      : dnsDomainIs(host, '.example.com') ? 'PROXY " +
                tinyproxy() + "' : 'DIRECT';\n}\n"};
  });
  ASSERT_TRUE(pac.start(&error)) << error;
  gsettings("org.gnome.system.proxy", "mode", "auto");
  gsettings("org.gnome.system.proxy", "autoconfig-url", pac.url("/wpad.dat"));

  std::vector<std::string> env = env_;
  env.push_back("XDG_CURRENT_DESKTOP=GNOME");
  const auto r = testsupport::runProcess(
      {testsupport::binaryPath(), "-zklog.dev", "-logFile", dir_.file("run.log")}, dir_.path(), env,
      60s);
  log_ = readFile(dir_.file("run.log"));
  EXPECT_EQ(r.exitCode, 0) << log_;
  EXPECT_EQ(readFile(dir_.file("printers.out")),
            "\xEF\xBB\xBFrpc.zk-printer-discovery-3.b.example:9164\nLab\nd\n"
            "rpc.zk-printer-discovery-3.b.example:9164\nLab\nd");
  // Every candidate asked the script and got a proxied client; the answer
  // came through the proxy too. The script was fetched once for them all.
  size_t added = 0;
  for (size_t at = log_.find("SUPPORT: proxy found: adding client"); at != std::string::npos;
       at = log_.find("SUPPORT: proxy found: adding client", at + 1))
    ++added;
  EXPECT_GE(added, 80u);
  EXPECT_EQ(pac.requestCount(), 1u);
  EXPECT_TRUE(proxy_.sawConnectTo("rpc.zk-printer-discovery-3.b.example:9164")) << proxy_.log();
  EXPECT_EQ(log_.find("ERROR: Failed to detect windows proxy settings"), std::string::npos) << log_;
  EXPECT_EQ(r.err, "");
}

}  // namespace
