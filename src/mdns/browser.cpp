// The browser keeps one piece of shared state: the endpoints, the current
// browse (service name, entry queue, the instances delivered and those being
// asked about), the addresses heard for host names and the host lookups
// under way. One task per endpoint reads datagrams for ever; each decoded
// message is turned into instances on its own. One more task, the querier,
// sends every question: the query for the service at growing intervals
// (RFC 6762, section 5.2), naming the instances already delivered as known
// answers (section 7.1), and the questions about instances heard of without
// their SRV record and about hosts whose addresses are looked up. Every
// question about a name is asked at most kMaxQuestionsPerName times, at most
// kMaxInstancesAskedAbout instances (kMaxInstancesAskedAboutPerSource of one
// announcing host) and kMaxHostsAskedAbout hosts are asked about at once, and
// their questions go out together, at most once per questionSpacing: whatever
// the link announces, the browser sends a few small datagrams a second at
// most. The readers never wait: new instances go into an outbox that keeps
// each announcing host's share and drops that host's oldest first, and a
// delivery task moves them, the hosts in turn, onto the entry queue. The
// tasks own a reference to the state, so neither the Browser object nor the
// end of the process has to wait for them.
//
// Failures of the browser's own machinery (an endpoint left out, a send or
// receive error, a datagram that does not decode) go to standard error: they
// are the network's business, not the program's log.
#include "mdns/browser.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <variant>

#include "util/fair_queue.h"
#include "util/tasks.h"

namespace mdns {
namespace {

// A name asked about: an instance without its SRV record, or a host.
struct AskedName {
  DnsName name;
  int asked = 0;          // questions sent so far
  Clock::time_point due;  // of the next question, or of giving up after the last
  std::string source;     // for an instance: the host that named it
};

// An instance on its way to the entry queue.
struct Delivery {
  std::string key;
  ServiceEntry entry;
};

// The addresses heard for host names, by the name's key, the host heard of
// least recently forgotten first.
class AddressBook {
 public:
  void add(const std::string& key, const HostAddress& address, uint32_t ttl, Clock::time_point now);
  void remove(const std::string& key, const HostAddress& address);
  std::vector<HostAddress> get(const std::string& key, Clock::time_point now) const;

 private:
  struct Heard {
    HostAddress address;
    Clock::time_point expires;
  };
  struct Host {
    std::string key;
    std::vector<Heard> addresses;
  };
  std::list<Host> order_;
  std::unordered_map<std::string_view, std::list<Host>::iterator> index_;
};

bool sameAddress(const HostAddress& a, const HostAddress& b) {
  return a.family == b.family && a.bytes == b.bytes && a.interfaceIndex == b.interfaceIndex;
}

void AddressBook::add(const std::string& key, const HostAddress& address, uint32_t ttl,
                      Clock::time_point now) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (order_.size() >= kMaxHostsKnown) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Host{key, {}});
    it = index_.emplace(order_.back().key, std::prev(order_.end())).first;
  } else {
    order_.splice(order_.end(), order_, it->second);
  }
  auto& addresses = it->second->addresses;
  const auto expires = now + std::chrono::seconds(ttl);
  for (auto& heard : addresses) {
    if (sameAddress(heard.address, address)) {
      heard.expires = expires;
      return;
    }
  }
  if (addresses.size() < kMaxAddressesPerHost) addresses.push_back(Heard{address, expires});
}

void AddressBook::remove(const std::string& key, const HostAddress& address) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  auto& addresses = it->second->addresses;
  std::erase_if(addresses, [&](const Heard& h) { return sameAddress(h.address, address); });
}

std::vector<HostAddress> AddressBook::get(const std::string& key, Clock::time_point now) const {
  std::vector<HostAddress> out;
  auto it = index_.find(key);
  if (it == index_.end()) return out;
  for (const auto& heard : it->second->addresses) {
    if (heard.expires > now) out.push_back(heard.address);
  }
  return out;
}

// One browse: its service, its queue, what it delivered and what it asks
// about, and when it asks for the service next.
struct Browse {
  DnsName serviceName;
  std::string service;
  std::string domain;
  std::shared_ptr<EntryQueue> entries;
  DeliveredInstances delivered{kMaxDeliveredInstances};
  std::map<std::string, AskedName> instances;  // heard of without an SRV record
  Clock::time_point nextQuery;
  std::chrono::milliseconds interval{0};
};

}  // namespace

struct Browser::State {
  QuerySchedule schedule;
  std::vector<std::shared_ptr<MulticastSocket>> sockets;
  std::mutex mu;
  bool receiving = false;   // the reading tasks were started
  bool querying = false;    // the querier was started
  bool delivering = false;  // the delivery task was started
  util::FairQueue<Delivery> outbox{kMaxWaitingPerSource, kMaxWaitingEntries};
  std::condition_variable questionsDue;    // wakes the querier
  std::condition_variable addressesHeard;  // wakes host lookups
  std::optional<Browse> browse;            // the current browse, once browse() was called
  AddressBook addresses;
  std::map<std::string, AskedName> hosts;  // host lookups asking the link
  Clock::time_point lastQuestions;         // when questions about names last went out

  void handle(const Message& message, const Datagram& datagram);

 private:
  // The steps of handle, under `mu`: the addresses the message gives, and
  // its instances, of which those to deliver are returned.
  void takeAddresses(const Message& message, const Datagram& datagram, Clock::time_point now);
  std::vector<Delivery> takeInstances(const Message& message, const Datagram& datagram,
                                      Clock::time_point now);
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

// A name's key: its text in lower case, equal exactly when the names are.
std::string keyOf(const DnsName& name) {
  std::string key = name.text();
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool isLinkLocal(const std::array<uint8_t, 16>& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

uint16_t randomId() {
  thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
}

// How many of the names being asked about `source` named.
size_t namedBy(const std::map<std::string, AskedName>& asked, const std::string& source) {
  size_t n = 0;
  for (const auto& [key, a] : asked) n += a.source == source;
  return n;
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
  state.handle(*message, *datagram);
  return true;
}

// Runs `step` for as long as it returns true. An exception ends one step,
// not the loop: it is reported after `failure`, and a pause follows.
template <typename Step>
void repeatSteps(const char* failure, Step step) {
  bool again = true;
  while (again) {
    auto done = util::runCatching([&] { again = step(); });
    if (!done) {
      (void)util::runCatching([&] { report(std::string(failure) + ": " + done.error().text()); });
      std::this_thread::sleep_for(kPauseAfterFailure);
    }
  }
}

void receiveForever(const std::shared_ptr<Browser::State>& state,
                    const std::shared_ptr<MulticastSocket>& socket) {
  repeatSteps("dropped a datagram", [&] { return receiveOne(*state, *socket); });
}

// The time of the next question about `asked`, or of giving it up, after
// one more was sent at `now`: intervals of one, two, four... times the first.
void askedOnceMore(AskedName& asked, Clock::time_point now, const QuerySchedule& schedule) {
  asked.due = now + schedule.firstInterval * (1 << asked.asked);
  ++asked.asked;
}

// Adds to `questions` the questions about the names of `asked` whose turn
// has come, as long as the message stays within kMaxQueryBytes; drops the
// names whose last question went unanswered. True when any was given up.
bool takeDueQuestions(std::map<std::string, AskedName>& asked,
                      std::initializer_list<uint16_t> types, Clock::time_point now,
                      const QuerySchedule& schedule, std::vector<Question>& questions,
                      size_t& bytes) {
  bool gaveUp = false;
  for (auto it = asked.begin(); it != asked.end();) {
    AskedName& a = it->second;
    if (a.due > now) {
      ++it;
      continue;
    }
    if (a.asked >= kMaxQuestionsPerName) {
      it = asked.erase(it);
      gaveUp = true;
      continue;
    }
    // The name in full once, then a pointer to it for the other types.
    size_t nameBytes = 1;
    for (const auto& label : a.name.labels) nameBytes += 1 + label.size();
    const size_t needed = nameBytes + 4 + (types.size() - 1) * 6;
    if (bytes + needed > kMaxQueryBytes) break;
    bytes += needed;
    for (const uint16_t type : types) questions.push_back(Question{a.name, type, kClassIN});
    askedOnceMore(a, now, schedule);
    ++it;
  }
  return gaveUp;
}

// The earliest due time among `asked`, or `later` when none is sooner.
Clock::time_point earliestDue(const std::map<std::string, AskedName>& asked,
                              Clock::time_point later) {
  for (const auto& [key, a] : asked) later = std::min(later, a.due);
  return later;
}

void sendToEveryEndpoint(const Browser::State& state, const std::vector<uint8_t>& message) {
  for (const auto& socket : state.sockets) {
    if (auto st = socket->sendToGroup(message); !st) report(st.error().text());
  }
}

// Sends every question whose turn has come, then waits for the next one,
// for ever.
void askForever(const std::shared_ptr<Browser::State>& state) {
  Browser::State& s = *state;
  for (;;) {
    std::vector<std::vector<uint8_t>> messages;
    {
      std::unique_lock lock(s.mu);
      const auto farAway = Clock::now() + std::chrono::hours(1);
      auto nextQuery = s.browse ? s.browse->nextQuery : farAway;
      auto nextQuestion = earliestDue(s.hosts, farAway);
      if (s.browse) nextQuestion = earliestDue(s.browse->instances, nextQuestion);
      nextQuestion = std::max(nextQuestion, s.lastQuestions + s.schedule.questionSpacing);
      s.questionsDue.wait_until(lock, std::min(nextQuery, nextQuestion));
      const auto now = Clock::now();

      if (s.browse && now >= s.browse->nextQuery) {
        auto& b = *s.browse;
        const std::vector<Question> query = {Question{b.serviceName, kTypePTR, kClassIN}};
        auto encoded = encodeQuery(randomId(), query, b.delivered.knownAnswers(b.serviceName, now),
                                   kMaxQueryBytes);
        if (encoded) messages.push_back(std::move(encoded->wire));
        b.nextQuery = now + b.interval;
        b.interval = std::min<std::chrono::milliseconds>(b.interval * 2, std::chrono::hours(1));
      }

      if (now >= s.lastQuestions + s.schedule.questionSpacing) {
        std::vector<Question> questions;
        size_t bytes = 12;
        bool gaveUp = false;
        if (s.browse) {
          gaveUp |= takeDueQuestions(s.browse->instances, {kTypeSRV, kTypeTXT}, now, s.schedule,
                                     questions, bytes);
        }
        gaveUp |= takeDueQuestions(s.hosts, {kTypeA, kTypeAAAA}, now, s.schedule, questions, bytes);
        if (gaveUp) s.addressesHeard.notify_all();
        if (!questions.empty()) {
          auto encoded = encodeQuery(randomId(), questions, {}, kMaxQueryBytes);
          if (encoded) messages.push_back(std::move(encoded->wire));
          s.lastQuestions = now;
        }
      }
    }
    for (const auto& message : messages) sendToEveryEndpoint(s, message);
  }
}

void startOrReport(const std::string& what, std::function<void()> task) {
  if (auto started = util::startTask(std::move(task)); !started)
    report("cannot start " + what + ": " + started.error().text());
}

// Moves instances from the outbox to the browse's entry queue, for ever:
// the only task that waits while that queue is full.
void deliverForever(const std::shared_ptr<Browser::State>& state) {
  repeatSteps("dropped an entry", [&] {
    auto [source, delivery] = state->outbox.take();
    std::shared_ptr<EntryQueue> entries;
    {
      std::lock_guard lock(state->mu);
      if (state->browse) entries = state->browse->entries;
    }
    if (entries) entries->put(std::move(delivery.entry));
    return true;
  });
}

// Listens before anything is asked, so that no early answer is missed, and
// starts the querier and the delivery, each once.
void startWork(const std::shared_ptr<Browser::State>& state) {
  std::lock_guard lock(state->mu);
  if (!state->receiving) {
    state->receiving = true;
    for (const auto& socket : state->sockets) {
      startOrReport(std::string("listening on ") + familyName(socket->family()),
                    [state, socket] { receiveForever(state, socket); });
    }
  }
  if (!state->querying) {
    state->querying = true;
    startOrReport("asking", [state] { askForever(state); });
  }
  if (!state->delivering) {
    state->delivering = true;
    startOrReport("delivering", [state] { deliverForever(state); });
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
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Delivered{key, std::nullopt});
  index_.emplace(order_.back().key, std::prev(order_.end()));
  return true;
}

void DeliveredInstances::rememberPtr(const std::string& key, HeardPtr ptr) {
  if (auto it = index_.find(key); it != index_.end()) it->second->ptr = std::move(ptr);
}

void DeliveredInstances::forget(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto node = it->second;
  index_.erase(it);
  order_.erase(node);
}

std::vector<KnownAnswer> DeliveredInstances::knownAnswers(const DnsName& serviceName,
                                                          Clock::time_point now) const {
  std::vector<KnownAnswer> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (!it->ptr) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->ptr->heardAt);
    const auto left = static_cast<int64_t>(it->ptr->ttl) - age.count();
    if (left * 2 <= static_cast<int64_t>(it->ptr->ttl)) continue;
    out.push_back(KnownAnswer{serviceName, it->ptr->instance, static_cast<uint32_t>(left)});
  }
  return out;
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
    std::string key = keyOf(fullName);
    if (auto it = byKey.find(key); it != byKey.end()) return instances[it->second];
    Building b;
    b.found.key = key;
    b.found.fullName = fullName;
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
      Building& b = instanceFor(ptr->target);
      b.found.entry.ttl = rr->ttl;
      b.found.ptrTtl = rr->ttl;
    } else if (const auto* srv = std::get_if<SrvData>(&rr->data)) {
      if (!rr->name.endsWith(serviceName)) continue;
      Building& b = instanceFor(rr->name);
      b.found.hasSrv = true;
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
    if (instances[i].host) byHost.emplace(keyOf(*instances[i].host), i);
  }
  for (const ResourceRecord* rr : records) {
    const auto* a = std::get_if<AData>(&rr->data);
    const auto* aaaa = std::get_if<AaaaData>(&rr->data);
    if ((!a && !aaaa) || byHost.empty()) continue;
    const auto [first, last] = byHost.equal_range(keyOf(rr->name));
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

void Browser::State::takeAddresses(const Message& message, const Datagram& datagram,
                                   Clock::time_point now) {
  bool heardAddress = false;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& rr : *section) {
      HostAddress address;
      if (const auto* a = std::get_if<AData>(&rr.data)) {
        std::copy(a->address.begin(), a->address.end(), address.bytes.begin());
      } else if (const auto* aaaa = std::get_if<AaaaData>(&rr.data)) {
        address.family = Family::IPv6;
        address.bytes = aaaa->address;
        if (isLinkLocal(aaaa->address)) address.interfaceIndex = datagram.interfaceIndex;
      } else {
        continue;
      }
      const std::string key = keyOf(rr.name);
      if (rr.ttl == 0) {
        addresses.remove(key, address);
      } else {
        addresses.add(key, address, rr.ttl, now);
        hosts.erase(key);
        heardAddress = true;
      }
    }
  }
  if (heardAddress) addressesHeard.notify_all();
}

std::vector<Delivery> Browser::State::takeInstances(const Message& message,
                                                    const Datagram& datagram,
                                                    Clock::time_point now) {
  std::vector<Delivery> fresh;
  const bool isAnswer = (message.flags & kFlagResponse) != 0;
  bool newQuestions = false;
  for (auto& found :
       instancesInMessage(message, browse->serviceName, browse->service, browse->domain)) {
    if (found.entry.ttl == 0) {
      browse->delivered.forget(found.key);
      browse->instances.erase(found.key);
      continue;
    }
    if (found.hasSrv) {
      browse->instances.erase(found.key);
      if (browse->delivered.deliver(found.key)) {
        found.entry.source = datagram.source;
        fresh.push_back(Delivery{found.key, std::move(found.entry)});
      }
    } else if (!browse->delivered.contains(found.key)) {
      // Heard of without its SRV record: asked about, delivered when the
      // record comes (RFC 6763, section 12: responders need not send it).
      // One host's names take only a share of the places.
      if (!browse->instances.count(found.key) &&
          browse->instances.size() < kMaxInstancesAskedAbout &&
          namedBy(browse->instances, datagram.source) < kMaxInstancesAskedAboutPerSource) {
        browse->instances.emplace(found.key, AskedName{found.fullName, 0, now, datagram.source});
        newQuestions = true;
      }
      continue;
    }
    if (found.ptrTtl && isAnswer) {
      browse->delivered.rememberPtr(found.key, HeardPtr{found.fullName, *found.ptrTtl, now});
    }
  }
  if (newQuestions) questionsDue.notify_all();
  return fresh;
}

void Browser::State::handle(const Message& message, const Datagram& datagram) {
  const auto now = Clock::now();
  std::vector<Delivery> fresh;
  {
    std::lock_guard lock(mu);
    // Addresses for host lookups come from answers only: a query's records
    // are what its sender holds, not what the owner says.
    if (message.flags & kFlagResponse) takeAddresses(message, datagram, now);
    if (!browse) return;
    fresh = takeInstances(message, datagram, now);
  }
  // The receiver never waits: what the delivery cannot take yet waits in
  // the outbox, and an instance dropped there is delivered when next heard.
  for (auto& delivery : fresh) {
    for (auto& dropped : outbox.put(datagram.source, std::move(delivery))) {
      std::lock_guard lock(mu);
      if (browse) browse->delivered.forget(dropped.key);
    }
  }
}

util::Expected<std::unique_ptr<Browser>> Browser::create(QuerySchedule schedule) {
  auto state = std::make_shared<State>();
  state->schedule = schedule;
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

  {
    std::lock_guard lock(state_->mu);
    auto& b = state_->browse.emplace();
    b.serviceName = *serviceName;
    b.service = std::string(service);
    b.domain = domainName;
    b.entries = std::move(entries);
    // The first query goes out at once, from the querier.
    b.nextQuery = Clock::now();
    b.interval = state_->schedule.firstInterval;
  }
  startWork(state_);
  state_->questionsDue.notify_all();
  return util::ok();
}

util::Expected<std::vector<HostAddress>> Browser::lookupHost(std::string_view host,
                                                             Clock::time_point until, bool ask) {
  auto name = DnsName::fromDotted(host);
  if (!name) return util::fail(name.error());
  const std::string key = keyOf(*name);
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (auto heard = s.addresses.get(key, Clock::now()); !heard.empty() || !ask) {
    if (heard.empty()) return util::fail(util::Error::New("no address heard for " + key));
    return heard;
  }
  if (!s.hosts.count(key)) {
    if (s.hosts.size() >= kMaxHostsAskedAbout)
      return util::fail(util::Error::New("too many hosts asked about by multicast DNS"));
    s.hosts.emplace(key, AskedName{*name, 0, Clock::now(), ""});
    lock.unlock();
    startWork(state_);
    s.questionsDue.notify_all();
    lock.lock();
  }
  for (;;) {
    if (auto heard = s.addresses.get(key, Clock::now()); !heard.empty()) return heard;
    if (!s.hosts.count(key))
      return util::fail(util::Error::New("no multicast DNS answer for " + key));
    if (s.addressesHeard.wait_until(lock, until) == std::cv_status::timeout &&
        Clock::now() >= until) {
      return util::fail(util::Error::New("no multicast DNS answer for " + key + " in time"));
    }
  }
}

}  // namespace mdns
