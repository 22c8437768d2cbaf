/*
 * Keeps a second network namespace on a thread of its own and sends test datagrams. The
 * constructor starts serve(), waits until it has published a thread id or an error, and uses that
 * id to push one end of a veth pair across. From then on run() queues a job and blocks until
 * serve() has executed it, and ip() is built on run(). One mutex and one condition variable cover
 * startup, jobs, completion and shutdown, hence notify_all throughout. sendUdp works in whichever
 * namespace its calling thread is in.
 */
#include "support/peer_namespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/netns.h"

namespace testsupport {

PeerNamespace::PeerNamespace(const std::string& here, const std::string& there) {
  thread_ = std::thread([this] { serve(); });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return tid_ != 0 || !error_.empty(); });
  }
  if (!error_.empty()) return;
  std::string failure;
  // Made here, then its far end moved into the namespace by the thread's id.
  if (!NetnsScope::ip({"link", "add", here, "type", "veth", "peer", "name", there}, &failure) ||
      !NetnsScope::ip({"link", "set", there, "netns", std::to_string(tid_)}, &failure)) {
    error_ = "veth: " + failure;
    return;
  }
  if (!ip({"link", "set", "lo", "up"}, &failure)) error_ = "lo: " + failure;
}

PeerNamespace::~PeerNamespace() {
  {
    std::lock_guard lock(mu_);
    over_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PeerNamespace::serve() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::lock_guard lock(mu_);
    error_ = std::string("unshare: ") + std::strerror(errno);
    changed_.notify_all();
  } else {
    // Addresses of the links made in here are usable at once.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
    std::lock_guard lock(mu_);
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    changed_.notify_all();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return over_ || !jobs_.empty(); });
    // Reached with no jobs only when over_ is set, so jobs still queued at shutdown run before the
    // thread ends.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The queued wrapper locks mu_ itself to report completion, so holding it here would deadlock.
    lock.unlock();
    job();
    lock.lock();
  }
}

// Must not be called from inside a job: the one thread that serves the queue would wait for
// itself. The wrapper may refer to locals because run() does not return until done is set.
void PeerNamespace::run(const std::function<void()>& job) {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back([&] {
      job();
      std::lock_guard inner(mu_);
      done = true;
      changed_.notify_all();
    });
  }
  changed_.notify_all();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return done; });
}

bool PeerNamespace::ip(const std::vector<std::string>& args, std::string* error) {
  bool ok = false;
  run([&] { ok = NetnsScope::ip(args, error); });
  return ok;
}

namespace {

// `address` (text of either family) and `port` as a socket address; its
// length.
socklen_t udpAddress(const std::string& address, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (address.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return sizeof a;
}

}  // namespace

bool sendUdp(const std::string& source, uint16_t sourcePort, const std::string& to, int hops,
             const std::vector<uint8_t>& message) {
  sockaddr_storage from{}, dest{};
  // Both addresses must be of one family, as this length and the socket's family come from the
  // source and serve for the destination too.
  const socklen_t length = udpAddress(source, sourcePort, from);
  udpAddress(to, 5353, dest);
  const bool v6 = from.ss_family == AF_INET6;
  const int fd = ::socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set before bind, which checks them, so a port such as 5353 can be shared with sockets that
  // allow it too.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &hops,
               sizeof hops);
  const bool sent =
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0 &&
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&dest), length) ==
          static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

std::string RouterBeyond::setUp() {
  if (!router.error().empty()) return router.error();
  std::string error;
  // Order matters: the gateway routes are accepted only once pdr0 has its addresses and is up.
  // nodad skips duplicate address detection, so the IPv6 addresses can be used at once.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"addr", "add", std::string(kWorkstation) + "/24", "dev", "pdr0"},
           {"addr", "add", std::string(kWorkstation6) + "/64", "dev", "pdr0", "nodad"},
           {"link", "set", "pdr0", "up", "multicast", "on"},
           {"route", "add", "10.72.0.0/24", "via", kRouter},
           {"route", "add", "2001:db8:72::/64", "via", kRouter6}}) {
    if (!NetnsScope::ip(args, &error)) return "workstation: " + error;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"addr", "add", std::string(kRouter) + "/24", "dev", "pdr1"},
           {"addr", "add", std::string(kRouter6) + "/64", "dev", "pdr1", "nodad"},
           {"addr", "add", std::string(kBeyond) + "/32", "dev", "lo"},
           {"addr", "add", std::string(kBeyond6) + "/128", "dev", "lo"},
           {"link", "set", "pdr1", "up"}}) {
    if (!router.ip(args, &error)) return "router: " + error;
  }
  return "";
}

}  // namespace testsupport
