// The mDNS endpoints' system calls on Linux: BSD sockets.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "mdns/socket_address.h"
#include "mdns/system_socket.h"
#include "mdns/udp_socket.h"

namespace mdns {
namespace {

util::Error systemError(int err) { return util::Error::New(std::strerror(err)); }

// For calls that return 0 on success. errno is read at once, before another call can overwrite it.
util::Status checked(int rc) {
  if (rc != 0) return util::fail(systemError(errno));
  return util::ok();
}

// The arrival interface, the destination address and the TTL or hop limit
// of a received datagram, from the control messages the options asked for.
void readControl(msghdr& m, ReceivedDatagram& d) {
  // recvmsg has set msg_controllen to the bytes it filled in, and the walk ends there. With no
  // control messages the first header is null and `d` keeps its defaults.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    readControlMessage(c->cmsg_level, c->cmsg_type, CMSG_DATA(c), d);
}

// Owns the descriptor from construction until the destructor closes it. Receiving takes no lock,
// so a thread blocked in receiveFrom does not hold up senders; sends are serialised by sendMu_.
class LinuxSocket final : public SystemSocket {
 public:
  LinuxSocket(Family family, int fd) : family_(family), fd_(fd) {}
  ~LinuxSocket() override { close(fd_); }

  util::Status setOption(SocketOption option, int value) override {
    // These defaults are already the reuseAddress case; reusePort changes the name alone, and the
    // IP-level options replace both.
    int level = SOL_SOCKET, name = SO_REUSEADDR;
    switch (option) {
      case SocketOption::reuseAddress:
        break;
      case SocketOption::reusePort:
        name = SO_REUSEPORT;
        break;
      case SocketOption::multicastHops:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        name = family_ == Family::IPv4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
        break;
      case SocketOption::v6Only:
        level = IPPROTO_IPV6;
        name = IPV6_V6ONLY;
        break;
      case SocketOption::packetInfo:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        // The RECV form asks for a control message with each datagram; plain IPV6_PKTINFO would
        // set the source of outgoing ones instead.
        name = family_ == Family::IPv4 ? IP_PKTINFO : IPV6_RECVPKTINFO;
        break;
      case SocketOption::hopLimit:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        name = family_ == Family::IPv4 ? IP_RECVTTL : IPV6_RECVHOPLIMIT;
        break;
    }
    return checked(setsockopt(fd_, level, name, &value, sizeof value));
  }

  util::Status bindWildcard(uint16_t port) override {
    const SocketAddress local = socketAddress(family_, nullptr, port);
    return checked(bind(fd_, local.get(), static_cast<socklen_t>(local.length)));
  }

  util::Status joinGroup(const char* group, const netif::Interface& iface) override {
    if (family_ == Family::IPv4) {
      ip_mreqn req{};
      inet_pton(AF_INET, group, &req.imr_multiaddr);
      // The index alone picks the interface, so an interface without an IPv4 address can still
      // join.
      req.imr_ifindex = static_cast<int>(iface.index);
      return checked(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req));
    }
    const ipv6_mreq req = ipv6Membership(group, iface.index);
    return checked(setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req));
  }

  util::Status sendTo(std::span<const uint8_t> datagram, const char* address, uint16_t port,
                      const netif::Interface& iface) override {
    // The outgoing interface is the socket's, so choosing it and sending
    // are one step for other senders.
    std::lock_guard lock(sendMu_);
    if (family_ == Family::IPv4) {
      // The interface's own address as the source too: the kernel would
      // pick none on a loopback interface, whose addresses are host-scoped.
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(iface.index);
      for (const auto& a : iface.addresses) {
        if (a.ip.size() == 4) {
          std::memcpy(&via.imr_address, a.ip.data(), 4);
          break;
        }
      }
      if (auto st = checked(setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via)); !st)
        return st;
    } else {
      const int index = static_cast<int>(iface.index);
      if (auto st = checked(setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index));
          !st)
        return st;
    }
    const SocketAddress to = socketAddress(family_, address, port);
    // A UDP datagram is queued whole or refused, so a negative result is the only failure to look
    // for.
    if (sendto(fd_, datagram.data(), datagram.size(), 0, to.get(),
               static_cast<socklen_t>(to.length)) < 0)
      return util::fail(systemError(errno));
    return util::ok();
  }

  util::Expected<ReceivedDatagram> receiveFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      // Built afresh on each turn, since recvmsg writes the lengths it used back into the header.
      sockaddr_storage from{};
      iovec data{buffer.data(), buffer.size()};
      // Room for the packet info of either family and two int-sized messages such as the TTL or
      // hop limit. The alignment lets the CMSG macros read headers in place.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                    CMSG_SPACE(sizeof(in_pktinfo)) + 2 * CMSG_SPACE(sizeof(int))];
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &data;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      // MSG_TRUNC makes the call return the datagram's real length.
      const ssize_t n = recvmsg(fd_, &m, MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::fail(systemError(errno));
      }
      ReceivedDatagram d;
      // With a 1500-byte buffer, a 2000-byte datagram gives n = 2000, so truncated is true and
      // length is 1500. One of exactly 1500 bytes is whole, and an empty one is returned with
      // length 0.
      d.truncated = static_cast<size_t>(n) > buffer.size();
      d.length = d.truncated ? buffer.size() : static_cast<size_t>(n);
      readControl(m, d);
      readSender(from, d);
      return d;
    }
  }

 private:
  Family family_;
  int fd_;
  // Held from setting the multicast interface until sendto returns; otherwise another sender could
  // redirect the datagram.
  std::mutex sendMu_;
};

}  // namespace

// Linux sockets need no process-wide start-up.
util::Status prepareSockets() { return util::ok(); }

bool hasReusePort() { return true; }

util::Expected<std::unique_ptr<SystemSocket>> openSystemSocket(Family family) {
  const int fd =
      socket(family == Family::IPv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return util::fail(systemError(errno));
  return std::unique_ptr<SystemSocket>(std::make_unique<LinuxSocket>(family, fd));
}

}  // namespace mdns
