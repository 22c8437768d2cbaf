// The browser keeps one piece of shared state: the endpoints, the current
// browse (service name and entry queue) and the keys of the instances
// already delivered in it. One task per endpoint reads datagrams for ever;
// each decoded message is turned into instances on its own, and the
// instances not yet delivered go onto the entry queue. The tasks own a
// reference to the state, so neither the Browser object nor the end of the
// process has to wait for them. A full entry queue holds up the reading
// task, and the system then drops what the endpoint's buffer cannot hold.
//
// Failures of the browser's own machinery (an endpoint left out, a send or
// receive error, a datagram that does not decode) go to standard error: they
// are the network's business, not the program's log.
#include "mdns/browser.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <variant>

#include "mdns/udp_socket.h"
#include "util/tasks.h"

namespace mdns {

struct Browser::State {
  std::vector<std::shared_ptr<MulticastSocket>> sockets;
  bool receiving = false;

  std::mutex mu;
  struct Browse {
    DnsName serviceName;
    std::string service;
    std::string domain;
    std::shared_ptr<EntryQueue> entries;
    DeliveredInstances delivered{kMaxDeliveredInstances};
  };
  std::optional<Browse> browse;

  void handle(const Message& message);
};

namespace {

// Anyone on the link can send datagrams that do not decode, as fast as the
// link carries them: at most kReportsPerSecond reports are written in any
// second, then a line that says so, and the next report written says how
// many were left out meanwhile.
constexpr int kReportsPerSecond = 5;

void report(const std::string& text) {
  using Clock = std::chrono::steady_clock;
  struct Limit {
    std::mutex mu;
    Clock::time_point windowStart;
    int inWindow = 0;
    unsigned long leftOut = 0;
  };
  // Never destroyed: receivers may still report while the process ends.
  static Limit* limit = new Limit;

  std::lock_guard lock(limit->mu);
  const auto now = Clock::now();
  if (now - limit->windowStart >= std::chrono::seconds(1)) {
    limit->windowStart = now;
    limit->inWindow = 0;
  }
  if (limit->inWindow == kReportsPerSecond) {
    if (limit->leftOut++ == 0)
      std::fprintf(stderr, "mdns: further reports left out for a second\n");
    return;
  }
  ++limit->inWindow;
  if (limit->leftOut > 0) {
    std::fprintf(stderr, "mdns: %lu reports left out\n", limit->leftOut);
    limit->leftOut = 0;
  }
  std::fprintf(stderr, "mdns: %s\n", text.c_str());
}

// After a failure that may come again at once (no memory), a receiver
// pauses, so that it neither spins nor fills standard error.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The full name without the service name and without the dot between them.
std::string instanceName(const DnsName& fullName, const DnsName& serviceName) {
  DnsName prefix = fullName;
  if (fullName.endsWith(serviceName))
    prefix.labels.resize(fullName.labels.size() - serviceName.labels.size());
  if (prefix.labels.empty()) return "";
  std::string text = prefix.text();
  text.pop_back();
  return text;
}

// Reads, decodes and hands on one datagram; false when the endpoint cannot
// be read any more.
bool receiveOne(Browser::State& state, MulticastSocket& socket) {
  auto datagram = socket.receive();
  if (!datagram) {
    report(datagram.error().text() + "; no longer listening on " + familyName(socket.family()));
    return false;
  }
  if (datagram->tooLong) {
    report("skipped a datagram longer than 65536 bytes from " + datagram->sender);
    return true;
  }
  auto message = decodeMessage(datagram->bytes);
  if (!message) {
    report("skipped a message from " + datagram->sender +
           " that does not decode: " + message.error().text());
    return true;
  }
  state.handle(*message);
  return true;
}

void receiveForever(const std::shared_ptr<Browser::State>& state,
                    const std::shared_ptr<MulticastSocket>& socket) {
  for (bool listening = true; listening;) {
    auto done = util::runCatching([&] { listening = receiveOne(*state, *socket); });
    if (!done) {
      (void)util::runCatching([&] { report("dropped a datagram: " + done.error().text()); });
      std::this_thread::sleep_for(kPauseAfterFailure);
    }
  }
}

}  // namespace

bool DeliveredInstances::deliver(const std::string& key) {
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return false;
  }
  if (capacity_ == 0) return true;
  if (order_.size() >= capacity_) {
    index_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  index_.emplace(order_.back(), std::prev(order_.end()));
  return true;
}

void DeliveredInstances::forget(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto node = it->second;
  index_.erase(it);
  order_.erase(node);
}

std::string ipv4Text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::string group;
    for (uint16_t v = groups[i]; v; v >>= 4) group.insert(group.begin(), hex[v & 0xF]);
    out += group.empty() ? "0" : group;
  }
  return out;
}

std::vector<FoundInstance> instancesInMessage(const Message& message, const DnsName& serviceName,
                                              std::string_view service, std::string_view domain) {
  struct Building {
    std::optional<DnsName> host;
    FoundInstance found;
  };
  // Names are looked up by their lower-case text, which is equal exactly
  // when the names are: one datagram can name thousands of instances, and
  // comparing each with every other would cost a second of work for it.
  std::vector<Building> instances;
  std::unordered_map<std::string, size_t> byKey;
  auto instanceFor = [&](const DnsName& fullName) -> Building& {
    std::string key = lowerAscii(fullName.text());
    if (auto it = byKey.find(key); it != byKey.end()) return instances[it->second];
    Building b;
    b.found.key = key;
    b.found.entry.name = instanceName(fullName, serviceName);
    b.found.entry.service = service;
    b.found.entry.domain = domain;
    byKey.emplace(std::move(key), instances.size());
    instances.push_back(std::move(b));
    return instances.back();
  };

  std::vector<const ResourceRecord*> records;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& rr : *section) records.push_back(&rr);
  }

  for (const ResourceRecord* rr : records) {
    if (const auto* ptr = std::get_if<PtrData>(&rr->data)) {
      if (!rr->name.equals(serviceName)) continue;
      instanceFor(ptr->target).found.entry.ttl = rr->ttl;
    } else if (const auto* srv = std::get_if<SrvData>(&rr->data)) {
      if (!rr->name.endsWith(serviceName)) continue;
      Building& b = instanceFor(rr->name);
      b.host = srv->target;
      b.found.entry.host = srv->target.text();
      b.found.entry.port = srv->port;
      b.found.entry.ttl = rr->ttl;
    } else if (const auto* txt = std::get_if<TxtData>(&rr->data)) {
      if (!rr->name.endsWith(serviceName)) continue;
      Building& b = instanceFor(rr->name);
      b.found.entry.text = txt->strings;
      b.found.entry.ttl = rr->ttl;
    }
  }

  std::unordered_multimap<std::string, size_t> byHost;
  for (size_t i = 0; i < instances.size(); ++i) {
    if (instances[i].host) byHost.emplace(lowerAscii(instances[i].host->text()), i);
  }
  for (const ResourceRecord* rr : records) {
    const auto* a = std::get_if<AData>(&rr->data);
    const auto* aaaa = std::get_if<AaaaData>(&rr->data);
    if ((!a && !aaaa) || byHost.empty()) continue;
    const auto [first, last] = byHost.equal_range(lowerAscii(rr->name.text()));
    for (auto it = first; it != last; ++it) {
      ServiceEntry& e = instances[it->second].found.entry;
      if (a && !e.addrV4) e.addrV4 = a->address;
      if (aaaa && !e.addrV6) e.addrV6 = aaaa->address;
    }
  }

  std::vector<FoundInstance> out;
  for (auto& b : instances) out.push_back(std::move(b.found));
  return out;
}

void Browser::State::handle(const Message& message) {
  std::vector<ServiceEntry> fresh;
  std::shared_ptr<EntryQueue> entries;
  {
    std::lock_guard lock(mu);
    if (!browse) return;
    for (auto& found :
         instancesInMessage(message, browse->serviceName, browse->service, browse->domain)) {
      if (found.entry.ttl == 0) {
        browse->delivered.forget(found.key);
      } else if (browse->delivered.deliver(found.key)) {
        fresh.push_back(std::move(found.entry));
      }
    }
    entries = browse->entries;
  }
  // Outside the lock: a full queue holds up this endpoint only.
  for (auto& entry : fresh) entries->put(std::move(entry));
}

util::Expected<std::unique_ptr<Browser>> Browser::create() {
  auto state = std::make_shared<State>();
  std::string openFailures;
  for (Family family : {Family::IPv4, Family::IPv6}) {
    auto socket = openMulticastSocket(family);
    if (socket) {
      state->sockets.push_back(std::move(*socket));
      continue;
    }
    report(std::string(familyName(family)) + " endpoint left out: " + socket.error().text());
    if (!openFailures.empty()) openFailures += "; ";
    openFailures += socket.error().text();
  }
  if (state->sockets.empty()) {
    return util::fail(util::Error::New("no mDNS endpoint could be opened: " + openFailures));
  }

  auto interfaces = listInterfaces();
  if (!interfaces)
    return util::fail(
        util::Error::Wrap("failed to list the network interfaces", interfaces.error()));

  int joined = 0;
  std::optional<util::Error> lastJoinFailure;
  for (const auto& socket : state->sockets) {
    for (const auto& iface : *interfaces) {
      if (!iface.multicast) continue;
      if (auto st = socket->joinGroup(iface); st) {
        ++joined;
      } else {
        lastJoinFailure = st.error();
      }
    }
  }
  if (joined == 0) {
    const std::string text = "failed to join the mDNS multicast group on any interface";
    if (lastJoinFailure) return util::fail(util::Error::Wrap(text, *lastJoinFailure));
    return util::fail(util::Error::New(text + ": no multicast interface"));
  }
  return std::unique_ptr<Browser>(new Browser(std::move(state)));
}

util::Status Browser::browse(std::string_view service, std::string_view domain,
                             std::shared_ptr<EntryQueue> entries) {
  const std::string domainName = domain.empty() ? "local" : std::string(domain);
  auto serviceName = DnsName::fromDotted(std::string(service) + "." + domainName);
  if (!serviceName)
    return util::fail(util::Error::Wrap("failed to build the mDNS query", serviceName.error()));

  std::random_device random;
  const auto id = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
  auto query = encodeQuery(id, *serviceName, kTypePTR, kClassIN, false);
  if (!query) return util::fail(util::Error::Wrap("failed to build the mDNS query", query.error()));

  {
    std::lock_guard lock(state_->mu);
    state_->browse =
        State::Browse{*serviceName, std::string(service), domainName, std::move(entries)};
  }

  // Listen before asking, so that no early answer is missed.
  if (!state_->receiving) {
    state_->receiving = true;
    for (const auto& socket : state_->sockets) {
      auto started = util::startTask([state = state_, socket] { receiveForever(state, socket); });
      if (!started) {
        report(std::string("cannot start listening on ") + familyName(socket->family()) + ": " +
               started.error().text());
      }
    }
  }

  for (const auto& socket : state_->sockets) {
    if (auto st = socket->sendToGroup(*query); !st) report(st.error().text());
  }
  return util::ok();
}

}  // namespace mdns
