// The mDNS endpoints' system calls on Winsock. Windows has no SO_REUSEPORT:
// SO_REUSEADDR alone shares port 5353 with other mDNS software there.

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "mdns/socket_address.h"
#include "mdns/system_socket.h"
#include "mdns/udp_socket.h"
#include "util/winapi.h"

namespace mdns {
namespace {

util::Error socketError() { return util::windowsError(static_cast<uint32_t>(WSAGetLastError())); }

util::Status checked(int rc) {
  if (rc != 0) return util::fail(socketError());
  return util::ok();
}

// IPv4 groups are joined, and their datagrams sent, by the interface's
// address: the interface-index form (0.0.0.N) is not understood everywhere.
// An interface without an IPv4 address gets the index form.
in_addr ipv4InterfaceAddress(const netif::Interface& iface) {
  in_addr addr{};
  addr.s_addr = htonl(iface.index);
  for (const auto& a : iface.addresses) {
    if (a.ip.size() == 4) {
      std::memcpy(&addr, a.ip.data(), 4);
      break;
    }
  }
  return addr;
}

// The arrival interface, the destination address and the TTL or hop limit
// of a received datagram, from the control messages the options asked for.
// The TTL arrives as IP_HOPLIMIT on Windows, as IP_TTL from some
// implementations of its interface: either is taken.
void readControl(WSAMSG& m, ReceivedDatagram& d) {
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c))
    readControlMessage(c->cmsg_level, c->cmsg_type, WSA_CMSG_DATA(c), d, IP_HOPLIMIT);
}

// WSARecvMsg, which Winsock hands out only through an ioctl; null where it
// does not.
LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes,
               nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

class WinsockSocket final : public SystemSocket {
 public:
  WinsockSocket(Family family, SOCKET s) : family_(family), socket_(s), recvMsg_(recvMsgOf(s)) {}
  ~WinsockSocket() override { closesocket(socket_); }

  util::Status setOption(SocketOption option, int value) override {
    int level = SOL_SOCKET, name = SO_REUSEADDR;
    switch (option) {
      case SocketOption::reuseAddress:
        break;
      case SocketOption::reusePort:
        return util::ok();  // see hasReusePort
      case SocketOption::packetInfo:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        name = family_ == Family::IPv4 ? IP_PKTINFO : IPV6_PKTINFO;
        break;
      case SocketOption::hopLimit:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        name = family_ == Family::IPv4 ? IP_RECVTTL : IPV6_HOPLIMIT;
        break;
      case SocketOption::multicastHops:
        level = family_ == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6;
        name = family_ == Family::IPv4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
        break;
      case SocketOption::v6Only:
        level = IPPROTO_IPV6;
        name = IPV6_V6ONLY;
        break;
    }
    const DWORD v = static_cast<DWORD>(value);
    return checked(setsockopt(socket_, level, name, reinterpret_cast<const char*>(&v), sizeof v));
  }

  util::Status bindWildcard(uint16_t port) override {
    const SocketAddress local = socketAddress(family_, nullptr, port);
    return checked(bind(socket_, local.get(), local.length));
  }

  util::Status joinGroup(const char* group, const netif::Interface& iface) override {
    if (family_ == Family::IPv4) {
      ip_mreq req{};
      inet_pton(AF_INET, group, &req.imr_multiaddr);
      req.imr_interface = ipv4InterfaceAddress(iface);
      return checked(setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                                reinterpret_cast<const char*>(&req), sizeof req));
    }
    const ipv6_mreq req = ipv6Membership(group, iface.index);
    return checked(setsockopt(socket_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                              reinterpret_cast<const char*>(&req), sizeof req));
  }

  util::Status sendTo(std::span<const uint8_t> datagram, const char* address, uint16_t port,
                      const netif::Interface& iface) override {
    // The outgoing interface is the socket's, so choosing it and sending
    // are one step for other senders.
    std::lock_guard lock(sendMu_);
    if (family_ == Family::IPv4) {
      const in_addr via = ipv4InterfaceAddress(iface);
      if (auto st = checked(setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF,
                                       reinterpret_cast<const char*>(&via), sizeof via));
          !st)
        return st;
    } else {
      const DWORD index = iface.index;
      if (auto st = checked(setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF,
                                       reinterpret_cast<const char*>(&index), sizeof index));
          !st)
        return st;
    }
    const SocketAddress to = socketAddress(family_, address, port);
    if (sendto(socket_, reinterpret_cast<const char*>(datagram.data()),
               static_cast<int>(datagram.size()), 0, to.get(), to.length) == SOCKET_ERROR)
      return util::fail(socketError());
    return util::ok();
  }

  util::Expected<ReceivedDatagram> receiveFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      sockaddr_storage from{};
      char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) +
                   2 * WSA_CMSG_SPACE(sizeof(INT))] = {};
      WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
      WSAMSG m{};
      m.name = reinterpret_cast<sockaddr*>(&from);
      m.namelen = sizeof from;
      m.lpBuffers = &data;
      m.dwBufferCount = 1;
      m.Control = WSABUF{sizeof control, control};
      DWORD n = 0;
      int rc = 0;
      if (recvMsg_ != nullptr) {
        rc = recvMsg_(socket_, &m, &n, nullptr, nullptr);
      } else {
        int fromLength = sizeof from;
        const int got =
            recvfrom(socket_, data.buf, static_cast<int>(data.len), 0, m.name, &fromLength);
        rc = got == SOCKET_ERROR ? SOCKET_ERROR : 0;
        n = got == SOCKET_ERROR ? 0 : static_cast<DWORD>(got);
        m.Control.len = 0;
      }
      ReceivedDatagram d;
      if (rc == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        // A datagram larger than the buffer is cut and reported as such.
        if (err == WSAEMSGSIZE) {
          d.truncated = true;
          d.length = buffer.size();
          readSender(from, d);
          return d;
        }
        // An ICMP error from an earlier send surfaces here on Windows; it
        // says nothing about this endpoint.
        if (err == WSAECONNRESET || err == WSAEINTR) continue;
        return util::fail(util::windowsError(static_cast<uint32_t>(err)));
      }
      d.length = static_cast<size_t>(n);
      d.truncated = (m.dwFlags & MSG_TRUNC) != 0;
      if (m.Control.len > 0) readControl(m, d);
      readSender(from, d);
      return d;
    }
  }

 private:
  Family family_;
  SOCKET socket_;
  LPFN_WSARECVMSG recvMsg_;
  std::mutex sendMu_;
};

}  // namespace

util::Status prepareSockets() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return util::fail(util::Error::Wrap("WSAStartup", util::windowsError(rc)));
  return util::ok();
}

bool hasReusePort() { return false; }

util::Expected<std::unique_ptr<SystemSocket>> openSystemSocket(Family family) {
  const SOCKET s = socket(family == Family::IPv4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return util::fail(socketError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return std::unique_ptr<SystemSocket>(std::make_unique<WinsockSocket>(family, s));
}

}  // namespace mdns
