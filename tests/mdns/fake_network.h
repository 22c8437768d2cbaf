// A stand-in for the network under the mDNS browser: endpoints that record
// what is sent on which link and hand the browser the datagrams a test
// makes up, an interface list the test changes at will, and a clock that
// moves only when the test says so.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mdns/browser.h"
#include "support/manual_clock.h"
#include "util/queue.h"

namespace mdns::fake {

struct Sent {
  Family family;
  unsigned link;  // interface index
  std::vector<uint8_t> bytes;
};

// What both endpoints share with the test.
struct Wire {
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::pair<Family, unsigned>> joins;
  std::set<unsigned> failingLinks;  // joining and sending fail on these
};

class Endpoint final : public MulticastSocket {
 public:
  Endpoint(Family family, std::shared_ptr<Wire> wire) : family_(family), wire_(std::move(wire)) {}

  Family family() const override { return family_; }

  util::Status joinGroup(const netif::Interface& iface) override {
    std::lock_guard lock(wire_->mu);
    if (wire_->failingLinks.count(iface.index))
      return util::fail(util::Error::New("join on " + iface.name + ": No such device"));
    wire_->joins.push_back({family_, iface.index});
    return util::ok();
  }

  util::Status sendToGroup(std::span<const uint8_t> datagram,
                           const netif::Interface& iface) override {
    std::lock_guard lock(wire_->mu);
    if (wire_->failingLinks.count(iface.index))
      return util::fail(util::Error::New("send on " + iface.name + ": Network is unreachable"));
    wire_->sent.push_back(Sent{family_, iface.index, {datagram.begin(), datagram.end()}});
    return util::ok();
  }

  util::Expected<Datagram> receive() override {
    auto datagram = incoming_.take();
    if (!datagram) return util::fail(util::Error::New("closed"));
    return std::move(*datagram);
  }

  void hear(std::optional<Datagram> datagram) { incoming_.put(std::move(datagram)); }

 private:
  Family family_;
  std::shared_ptr<Wire> wire_;
  util::Queue<std::optional<Datagram>> incoming_{100000};
};

inline netif::Interface link(unsigned index, const std::string& name, bool v4 = true,
                             bool v6 = true) {
  netif::Interface i;
  i.index = index;
  i.name = name;
  i.up = true;
  i.multicast = true;
  if (v4) i.addresses.push_back({{192, 168, static_cast<uint8_t>(index), 2}, {255, 255, 255, 0}});
  if (v6)
    i.addresses.push_back(
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(index)},
         std::vector<uint8_t>(8, 0xff)});
  return i;
}

class Network {
 public:
  // Two links, wired and wireless, with both families.
  Network() { host_->interfaces = {link(2, "eth0"), link(3, "wlan0")}; }
  ~Network() { close(); }

  // The parts for Browser::create: these endpoints, interfaces and clock.
  BrowserParts parts(QuerySchedule schedule = {}) {
    BrowserParts p;
    p.schedule = schedule;
    p.clock = clock;
    // The browser's tasks may outlive this object by a moment: they hold
    // what they use.
    p.openEndpoint = [v4 = v4,
                      v6 = v6](Family family) -> util::Expected<std::shared_ptr<MulticastSocket>> {
      return std::shared_ptr<MulticastSocket>(family == Family::IPv4 ? v4 : v6);
    };
    p.listInterfaces = [host = host_]() -> util::Expected<std::vector<netif::Interface>> {
      std::lock_guard lock(host->mu);
      if (host->listingFails) return util::fail(util::Error::New("getifaddrs: Out of memory"));
      return host->interfaces;
    };
    p.writeReport = [host = host_](const std::string& line) {
      std::lock_guard lock(host->mu);
      host->reports.push_back(line);
    };
    p.watchInterfaces = [host = host_](std::function<void()> changed)
        -> util::Expected<std::unique_ptr<netif::InterfaceWatch>> {
      std::lock_guard lock(host->mu);
      if (!host->notices) return util::fail(util::Error::New("no notices here"));
      host->changed = std::move(changed);
      return std::make_unique<netif::InterfaceWatch>();
    };
    return p;
  }

  // Whether the system gives notices of link changes (set before create).
  void giveNotices(bool notices) {
    std::lock_guard lock(host_->mu);
    host_->notices = notices;
  }
  // Changes the interfaces and, where notices are given, tells the browser.
  void changeInterfaces(std::vector<netif::Interface> interfaces) {
    std::function<void()> changed;
    {
      std::lock_guard lock(host_->mu);
      host_->interfaces = std::move(interfaces);
      changed = host_->changed;
    }
    if (changed) changed();
  }

  void setInterfaces(std::vector<netif::Interface> interfaces) {
    std::lock_guard lock(host_->mu);
    host_->interfaces = std::move(interfaces);
  }
  void failListing(bool fails) {
    std::lock_guard lock(host_->mu);
    host_->listingFails = fails;
  }
  void failOn(unsigned link) {
    std::lock_guard lock(wire->mu);
    wire->failingLinks.insert(link);
  }

  // `message` as heard from `source` on `link`, multicast to the mDNS group
  // from port 5353 with a hop limit of 255, unless `d` says otherwise.
  void hear(const std::vector<uint8_t>& message, const std::string& source = "192.168.2.7",
            unsigned link = 2, Family family = Family::IPv4) {
    hear(message, datagramFrom(source, link, family), family);
  }
  void hear(const std::vector<uint8_t>& message, Datagram d, Family family = Family::IPv4) {
    d.bytes = message;
    (family == Family::IPv4 ? v4 : v6)->hear(std::move(d));
  }

  // A datagram from `source` (an address in text form) on `link`, as a
  // responder on that link sends it.
  static Datagram datagramFrom(const std::string& source, unsigned link = 2,
                               Family family = Family::IPv4) {
    Datagram d;
    d.source = source;
    d.sender = source + ":5353";
    d.sourcePort = 5353;
    d.sourceAddress = addressBytes(source);
    d.interfaceIndex = link;
    d.destination = Destination::mdnsGroup;
    d.hopLimit = 255;
    (void)family;
    return d;
  }

  // The bytes of an address in text form ("192.168.2.7", "fe80::7").
  static std::vector<uint8_t> addressBytes(const std::string& text) {
    std::vector<uint8_t> out(text.find(':') == std::string::npos ? 4 : 16);
    if (inet_pton(out.size() == 4 ? AF_INET : AF_INET6, text.c_str(), out.data()) != 1) return {};
    return out;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(wire->mu);
    return wire->sent;
  }
  std::vector<std::pair<Family, unsigned>> joins() const {
    std::lock_guard lock(wire->mu);
    return wire->joins;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(host_->mu);
    return host_->reports;
  }

  // Waits, in real time, until `count` datagrams sent satisfy `matches`.
  bool waitForSent(const std::function<bool(const Sent&)>& matches, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto all = sent();
      if (static_cast<size_t>(std::count_if(all.begin(), all.end(), matches)) >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Ends the browser's receivers.
  void close() {
    v4->hear(std::nullopt);
    v6->hear(std::nullopt);
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<Endpoint> v4 = std::make_shared<Endpoint>(Family::IPv4, wire);
  std::shared_ptr<Endpoint> v6 = std::make_shared<Endpoint>(Family::IPv6, wire);

 private:
  struct Host {
    std::mutex mu;
    std::vector<netif::Interface> interfaces;
    bool listingFails = false;
    std::vector<std::string> reports;
    bool notices = true;
    std::function<void()> changed;
  };
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
};

}  // namespace mdns::fake
