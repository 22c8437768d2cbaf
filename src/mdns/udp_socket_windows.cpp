// The mDNS endpoints on Winsock. Windows has no SO_REUSEPORT: SO_REUSEADDR
// alone shares port 5353 with other mDNS software there.

// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>

#include <mutex>

#include "mdns/udp_socket.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace mdns {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMaxDatagram = 65536;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

util::Error socketError(const std::string& what) {
  return util::Error::Wrap(what, util::windowsError(static_cast<uint32_t>(WSAGetLastError())));
}

util::Status startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return util::fail(util::Error::Wrap("WSAStartup", util::windowsError(rc)));
  return util::ok();
}

util::Status setOption(SOCKET s, int level, int name, DWORD value, const char* what) {
  if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return util::fail(socketError(what));
  return util::ok();
}

// The adapters with their unicast addresses, or the query's failure.
util::Expected<std::vector<uint64_t>> queryAdapters() {
  ULONG size = 15000;
  std::vector<uint64_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<uint64_t>();
  if (rc != ERROR_SUCCESS)
    return util::fail(util::Error::Wrap("list network interfaces", util::windowsError(rc)));
  return buffer;
}

const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<uint64_t>& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

// IPv4 groups are joined by the interface's address: the interface-index
// form (0.0.0.N) is not understood everywhere. An interface without an IPv4
// address gets the index form.
in_addr ipv4InterfaceAddress(unsigned index) {
  in_addr addr{};
  addr.s_addr = htonl(index);
  auto adapters = queryAdapters();
  if (!adapters) return addr;
  for (const auto* a = firstAdapter(*adapters); a != nullptr; a = a->Next) {
    if (a->IfIndex != index) continue;
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr;
    }
  }
  return addr;
}

std::string addressText(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  return "?";
}

class WinsockMulticastSocket final : public MulticastSocket {
 public:
  WinsockMulticastSocket(Family family, SOCKET s) : family_(family), socket_(s) {}
  ~WinsockMulticastSocket() override { closesocket(socket_); }

  Family family() const override { return family_; }

  util::Status joinGroup(const NetworkInterface& iface) override {
    int rc;
    if (family_ == Family::IPv4) {
      ip_mreq req{};
      inet_pton(AF_INET, kGroupV4, &req.imr_multiaddr);
      req.imr_interface = ipv4InterfaceAddress(iface.index);
      rc = setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                      sizeof req);
    } else {
      ipv6_mreq req{};
      inet_pton(AF_INET6, kGroupV6, &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = iface.index;
      rc = setsockopt(socket_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                      reinterpret_cast<const char*>(&req), sizeof req);
    }
    if (rc != 0) {
      const char* group = family_ == Family::IPv4 ? kGroupV4 : kGroupV6;
      return util::fail(socketError(std::string("join ") + group + " on " + iface.name));
    }
    return util::ok();
  }

  util::Status sendToGroup(std::span<const uint8_t> datagram) override {
    sockaddr_storage to{};
    int toLength;
    if (family_ == Family::IPv4) {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_port = htons(kMdnsPort);
      inet_pton(AF_INET, kGroupV4, &a.sin_addr);
      toLength = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kMdnsPort);
      inet_pton(AF_INET6, kGroupV6, &a.sin6_addr);
      toLength = sizeof a;
    }
    const int n =
        sendto(socket_, reinterpret_cast<const char*>(datagram.data()),
               static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to), toLength);
    if (n == SOCKET_ERROR)
      return util::fail(socketError(std::string("send to ") + familyName(family_) + " group"));
    return util::ok();
  }

  util::Expected<Datagram> receive() override {
    Datagram d;
    d.bytes.resize(kMaxDatagram);
    for (;;) {
      sockaddr_storage from{};
      int fromLength = sizeof from;
      const int n = recvfrom(socket_, reinterpret_cast<char*>(d.bytes.data()),
                             static_cast<int>(d.bytes.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        // A datagram larger than the buffer is cut and reported as such.
        if (err == WSAEMSGSIZE) {
          d.sender = addressText(from);
          d.tooLong = true;
          d.bytes.clear();
          return d;
        }
        // An ICMP error from an earlier send surfaces here on Windows; it
        // says nothing about this endpoint.
        if (err == WSAECONNRESET || err == WSAEINTR) continue;
        return util::fail(socketError(std::string("receive on ") + familyName(family_)));
      }
      d.sender = addressText(from);
      d.bytes.resize(static_cast<size_t>(n));
      return d;
    }
  }

 private:
  Family family_;
  SOCKET socket_;
};

}  // namespace

const char* familyName(Family family) { return family == Family::IPv4 ? "udp4" : "udp6"; }

util::Expected<std::vector<NetworkInterface>> listInterfaces() {
  auto adapters = queryAdapters();
  if (!adapters) return util::fail(adapters.error());
  std::vector<NetworkInterface> out;
  for (const auto* a = firstAdapter(*adapters); a != nullptr; a = a->Next) {
    NetworkInterface iface;
    iface.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (iface.index == 0) continue;
    if (a->FriendlyName != nullptr)
      iface.name = util::utf16ToUtf8(reinterpret_cast<const char16_t*>(a->FriendlyName));
    iface.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    out.push_back(std::move(iface));
  }
  return out;
}

util::Expected<std::unique_ptr<MulticastSocket>> openMulticastSocket(Family family) {
  if (auto started = startWinsock(); !started) return util::fail(started.error());
  const int domain = family == Family::IPv4 ? AF_INET : AF_INET6;
  const SOCKET s = socket(domain, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET)
    return util::fail(socketError(std::string("open ") + familyName(family) + " socket"));
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto sock = std::make_unique<WinsockMulticastSocket>(family, s);

  if (auto st = setOption(s, SOL_SOCKET, SO_REUSEADDR, 1, "set SO_REUSEADDR"); !st)
    return util::fail(st.error());

  sockaddr_storage local{};
  int localLength;
  if (family == Family::IPv4) {
    auto& a = reinterpret_cast<sockaddr_in&>(local);
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    localLength = sizeof a;
    // mDNS traffic carries a hop limit of 255 so that receivers can tell
    // it came from the local link.
    if (auto st = setOption(s, IPPROTO_IP, IP_MULTICAST_TTL, 255, "set IP_MULTICAST_TTL"); !st)
      return util::fail(st.error());
  } else {
    // The IPv4 endpoint hears IPv4 traffic; without this every IPv4
    // datagram would arrive twice.
    if (auto st = setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 1, "set IPV6_V6ONLY"); !st)
      return util::fail(st.error());
    if (auto st = setOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "set IPV6_MULTICAST_HOPS");
        !st)
      return util::fail(st.error());
    auto& a = reinterpret_cast<sockaddr_in6&>(local);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    localLength = sizeof a;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&local), localLength) != 0)
    return util::fail(socketError(std::string("bind ") + familyName(family) + " port 5353"));
  return std::unique_ptr<MulticastSocket>(std::move(sock));
}

}  // namespace mdns
