// The mDNS endpoints over the system calls of system_socket.h: which
// options an endpoint gets and in what order, the groups and the port, the
// receive buffer and the messages of every failure. Only the calls differ
// between platforms.
#include "mdns/udp_socket.h"

#include <algorithm>

#include "mdns/system_socket.h"

namespace mdns {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMaxDatagram = 65536;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

const char* groupOf(Family family) { return family == Family::IPv4 ? kGroupV4 : kGroupV6; }

// The destination of a datagram's IP header, as the receiver judges it.
Destination destinationOf(Family family, const std::vector<uint8_t>& bytes) {
  if (family == Family::IPv4 && bytes.size() == 4) {
    if (bytes[0] < 224 || bytes[0] > 239) return Destination::unicast;
    const bool group = bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 251;
    return group ? Destination::mdnsGroup : Destination::otherMulticast;
  }
  if (family == Family::IPv6 && bytes.size() == 16) {
    if (bytes[0] != 0xff) return Destination::unicast;
    // ff02::fb alone: the link-local scope of the mDNS group.
    static constexpr uint8_t kGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    return std::equal(bytes.begin(), bytes.end(), kGroup) ? Destination::mdnsGroup
                                                          : Destination::otherMulticast;
  }
  return Destination::unknown;
}

util::Status wrapped(util::Status st, const std::string& what) {
  if (!st) return util::fail(util::Error::Wrap(what, st.error()));
  return st;
}

std::string senderText(const ReceivedDatagram& d) {
  if (d.address.empty()) return "?";
  const std::string port = std::to_string(d.port);
  if (d.address.find(':') != std::string::npos) return "[" + d.address + "]:" + port;
  return d.address + ":" + port;
}

class UdpMulticastSocket final : public MulticastSocket {
 public:
  UdpMulticastSocket(Family family, std::unique_ptr<SystemSocket> socket)
      : family_(family), socket_(std::move(socket)) {}

  Family family() const override { return family_; }

  util::Status joinGroup(const netif::Interface& iface) override {
    return wrapped(socket_->joinGroup(groupOf(family_), iface),
                   std::string("join ") + groupOf(family_) + " on " + iface.name);
  }

  util::Status sendToGroup(std::span<const uint8_t> datagram,
                           const netif::Interface& iface) override {
    return wrapped(socket_->sendTo(datagram, groupOf(family_), kMdnsPort, iface),
                   std::string("send to ") + groupOf(family_) + " on " + iface.name);
  }

  util::Expected<Datagram> receive() override {
    Datagram d;
    d.bytes.resize(kMaxDatagram);
    auto got = socket_->receiveFrom(d.bytes);
    if (!got) {
      return util::fail(
          util::Error::Wrap(std::string("receive on ") + familyName(family_), got.error()));
    }
    d.sender = senderText(*got);
    d.source = got->address;
    d.sourceAddress = std::move(got->sourceBytes);
    d.sourcePort = got->port;
    d.interfaceIndex = got->interfaceIndex;
    d.destination = destinationOf(family_, got->destinationBytes);
    d.hopLimit = got->hopLimit;
    // An oversized datagram is recognised and skipped, never decoded in part.
    d.tooLong = got->truncated;
    d.bytes.resize(d.tooLong ? 0 : got->length);
    return d;
  }

 private:
  Family family_;
  std::unique_ptr<SystemSocket> socket_;
};

}  // namespace

const char* familyName(Family family) { return family == Family::IPv4 ? "udp4" : "udp6"; }

util::Expected<std::unique_ptr<MulticastSocket>> openMulticastSocket(Family family) {
  if (auto ready = prepareSockets(); !ready) return util::fail(ready.error());
  auto opened = openSystemSocket(family);
  if (!opened) {
    return util::fail(
        util::Error::Wrap(std::string("open ") + familyName(family) + " socket", opened.error()));
  }
  SystemSocket& s = **opened;

  if (auto st = wrapped(s.setOption(SocketOption::reuseAddress, 1), "set SO_REUSEADDR"); !st)
    return util::fail(st.error());
  if (hasReusePort()) {
    if (auto st = wrapped(s.setOption(SocketOption::reusePort, 1), "set SO_REUSEPORT"); !st)
      return util::fail(st.error());
  }
  if (family == Family::IPv4) {
    // mDNS traffic carries a hop limit of 255 so that receivers can tell
    // it came from the local link.
    if (auto st = wrapped(s.setOption(SocketOption::multicastHops, 255), "set IP_MULTICAST_TTL");
        !st)
      return util::fail(st.error());
  } else {
    // The IPv4 endpoint hears IPv4 traffic; without this every IPv4
    // datagram would arrive twice.
    if (auto st = wrapped(s.setOption(SocketOption::v6Only, 1), "set IPV6_V6ONLY"); !st)
      return util::fail(st.error());
    if (auto st = wrapped(s.setOption(SocketOption::multicastHops, 255), "set IPV6_MULTICAST_HOPS");
        !st)
      return util::fail(st.error());
  }
  // The arrival interface and the destination tell whether a datagram came
  // from the link it arrived on, and the interface scopes a link-local IPv6
  // address heard in an answer; the TTL tells a datagram a router forwarded.
  // Where the system gives neither, the checks make do with less
  // (origin.h) and the rest works.
  (void)s.setOption(SocketOption::packetInfo, 1);
  (void)s.setOption(SocketOption::hopLimit, 1);
  if (auto st = wrapped(s.bindWildcard(kMdnsPort),
                        std::string("bind ") + familyName(family) + " port 5353");
      !st)
    return util::fail(st.error());
  return std::unique_ptr<MulticastSocket>(
      std::make_unique<UdpMulticastSocket>(family, std::move(*opened)));
}

}  // namespace mdns
