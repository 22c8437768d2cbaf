/*
 * Moves the calling thread into a fresh network namespace and, by running the ip program there,
 * builds the interfaces that multicast needs. The constructor depends on its order: it keeps a
 * descriptor of the old namespace, unshares, lets waiting pool threads go, sets up lo and then the
 * veth pair, and polls until the pair's link-local addresses are usable. An ip command that fails
 * leaves a reason and ends the setup with ok_ still false. The destructor goes by previous_ alone,
 * so a thread that moved is moved back even when later setup failed.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/run_process.h"
#include "util/tasks.h"

namespace testsupport {
namespace {

// Gives a full path because runProcess hands it to execve, which does not search PATH; empty when
// no candidate is executable.
std::string ipCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  return static_cast<bool>(f);
}

// Both ends of the veth pair hold a link-local address that is no longer
// tentative, so IPv6 multicast can be sent and received.
bool linkLocalReady() {
  for (const char* dev : {"pdv0", "pdv1"}) {
    const auto r = runProcess({ipCommand(), "-6", "addr", "show", "dev", dev, "scope", "link"});
    if (r.exitCode != 0 || r.out.find("inet6") == std::string::npos ||
        r.out.find("tentative") != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The child is forked from the calling thread and so starts in that thread's namespace, whichever
// scope or peer made it.
bool NetnsScope::ip(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv{ipCommand()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = runProcess(argv, "/", {}, std::chrono::seconds(10));
  if (r.exitCode == 0) return true;
  if (error) *error = r.out + r.err;
  return false;
}

bool NetnsScope::addSwallowingAddress(const std::string& address, std::string* error) {
  // The permanent neighbour entry keeps the kernel from asking for the link address by ARP.
  // Without it the unanswered requests would end in a host-unreachable error instead of silence.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"link", "add", "pdh0", "type", "veth", "peer", "name", "pdh1"},
           {"addr", "add", "10.99.0.1/24", "dev", "pdh0"},
           {"link", "set", "pdh0", "up", "multicast", "off"},
           {"link", "set", "pdh1", "up", "multicast", "off"},
           {"neigh", "replace", address, "lladdr", "02:00:00:00:00:02", "dev", "pdh0", "nud",
            "permanent"}}) {
    if (!ip(args, error)) return false;
  }
  return true;
}

NetnsScope::NetnsScope() {
  if (ipCommand().empty()) {
    skipReason_ = "the ip command (iproute2) is not installed";
    return;
  }
  // Namespaces are per thread: /proc/self would name the main thread's, which can differ from this
  // one's.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) {
    skipReason_ =
        std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    skipReason_ = std::string("cannot make a network namespace (unshare: ") + std::strerror(errno) +
                  "); these tests need root or CAP_SYS_ADMIN";
    close(previous_);
    previous_ = -1;
    return;
  }
  // Tasks started from here on run on threads made in here.
  util::retireWaitingThreads();

  std::string error;
  if (!ip({"link", "set", "lo", "up", "multicast", "on"}, &error) ||
      !ip({"route", "add", "224.0.0.0/4", "dev", "lo"}, &error)) {
    skipReason_ = "cannot set up lo in the test's network namespace: " + error;
    return;
  }

  // Addresses of links made from now on are usable at once.
  writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  // Made after the write above, since an interface copies the default settings when it is created.
  if (!ip({"link", "add", "pdv0", "type", "veth", "peer", "name", "pdv1"}, &error) ||
      !ip({"link", "set", "pdv0", "up", "multicast", "on"}, &error) ||
      !ip({"link", "set", "pdv1", "up", "multicast", "on"}, &error)) {
    skipReason_ = "cannot make the veth pair for IPv6 multicast: " + error;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool ready = false;
  while (!(ready = linkLocalReady()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    skipReason_ = "no usable link-local IPv6 address on the veth pair (is IPv6 disabled?)";
    return;
  }
  ok_ = true;
}

NetnsScope::~NetnsScope() {
  if (previous_ < 0) return;
  setns(previous_, CLONE_NEWNET);
  close(previous_);
  // Nor do threads made in here serve the tasks of later tests.
  util::retireWaitingThreads();
}

}  // namespace testsupport
