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
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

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

bool sendUdp(const std::string& source, uint16_t sourcePort, const std::string& to, int hops,
             const std::vector<uint8_t>& message) {
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage from{}, dest{};
  socklen_t length = 0;
  if (v6) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    auto& d = reinterpret_cast<sockaddr_in6&>(dest);
    f.sin6_family = d.sin6_family = AF_INET6;
    f.sin6_port = htons(sourcePort);
    d.sin6_port = htons(5353);
    inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
    inet_pton(AF_INET6, to.c_str(), &d.sin6_addr);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    length = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    auto& d = reinterpret_cast<sockaddr_in&>(dest);
    f.sin_family = d.sin_family = AF_INET;
    f.sin_port = htons(sourcePort);
    d.sin_port = htons(5353);
    inet_pton(AF_INET, source.c_str(), &f.sin_addr);
    inet_pton(AF_INET, to.c_str(), &d.sin_addr);
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    length = sizeof(sockaddr_in);
  }
  const bool sent =
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0 &&
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&dest), length) ==
          static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

}  // namespace testsupport
