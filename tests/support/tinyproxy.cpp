/*
 * Runs the installed tinyproxy program as a child process for one test and ends it again. start()
 * finds the program, picks a free loopback port, writes a configuration into the object's own
 * temporary folder, spawns the child and polls the port until a connection is accepted. pid_ is
 * the state they share: above zero it is a child that stop() still has to end and reap, -1 means
 * there is none. url(), log() and sawConnectTo() read what start() left behind, the port and the
 * log file.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

const char* const kProgram = "tinyproxy";

std::string findProgram() {
  const char* path = std::getenv("PATH");
  // The two fixed folders come last, so a program found through PATH wins, and an unset PATH still
  // leaves these to search.
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + kProgram;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back; the
// socket is then closed so that the child can bind the number. The result is 0 when either call
// fails.
uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(Options options) : options_(options) {}

Tinyproxy::~Tinyproxy() { stop(); }

bool Tinyproxy::available() { return !findProgram().empty(); }

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return readFile(dir_.file("tinyproxy.log")); }

bool Tinyproxy::sawConnectTo(const std::string& hostPort) const {
  return log().find("CONNECT " + hostPort + " HTTP/1.1") != std::string::npos;
}

bool Tinyproxy::start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string program = findProgram();
  if (program.empty()) return fail("tinyproxy is not installed");

  // The port is picked free and then handed over, so another program may
  // take it in between: try again with a new one when that happens.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    std::string config = "Port " + std::to_string(port_) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 10\n"
                         "MaxClients 100\n"
                         "Allow 127.0.0.1\n"
                         "LogLevel Connect\n"
                         "LogFile \"" +
                         dir_.file("tinyproxy.log") + "\"\n";
    // With no ConnectPort line every port may be tunnelled to.
    if (options_.refuseTunnels) config += "ConnectPort 1\n";
    if (!options_.basicAuth.empty()) config += "BasicAuth " + options_.basicAuth + "\n";
    writeFile(dir_.file("tinyproxy.conf"), config);

    const std::string confPath = dir_.file("tinyproxy.conf");
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself, as the waitpid and
    // kill calls need.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                               const_cast<char*>("-c"), const_cast<char*>(confPath.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string outPath = dir_.file("tinyproxy.out");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must come after the open of descriptor 1: the actions run in the order they were added, and
    // errors are to go to the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return fail("cannot start tinyproxy");
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The child ended by itself and is reaped by this call. Clearing pid_ makes the stop() after
      // the loop do nothing, so no signal goes to a number that may already belong to another
      // process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
  }
  return fail("tinyproxy did not come up: " + readFile(dir_.file("tinyproxy.out")) + log());
}

// Does nothing without a child, so it may be called again and before the destructor. SIGTERM gets
// two seconds to work, then SIGKILL and a blocking wait end the matter.
void Tinyproxy::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace testsupport
