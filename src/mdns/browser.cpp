// The browser keeps one piece of shared state: the links, the current browse
// (service name, entry queue, the instances delivered), the querier (what is
// asked and when), the addresses heard for host names and the host lookups
// under way. One task per endpoint reads datagrams for ever; a response that
// came from its link is decoded and turned into instances on its own, and
// anything else is counted and passed over undecoded. One more task, the
// querier, sends what the querier finds due on every link, and lists the
// interfaces again when the system says they changed (asking a link that
// came up at once) and before each query for the service, so links that
// came up are asked even where the system gives no notices. The readers never wait: new instances
// go into an outbox that keeps each announcing host's share and drops that host's oldest first, and
// a delivery task moves them, the hosts in turn, onto the entry queue. The tasks own a reference to
// the state, so neither the Browser object nor the end of the process has to wait for them.
#include "mdns/browser.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "util/fair_queue.h"
#include "util/tasks.h"

namespace mdns {
namespace {

// An instance on its way to the entry queue.
struct Delivery {
  std::string key;
  ServiceEntry entry;
};

// One browse: its service, its queue and what it delivered. What it asks
// about is the querier's.
struct Browse {
  Browse(DnsName name, std::string_view service, std::string domain,
         std::shared_ptr<EntryQueue> entries)
      : serviceName(std::move(name)),
        service(service),
        domain(std::move(domain)),
        entries(std::move(entries)) {}
  DnsName serviceName;
  std::string service;
  std::string domain;
  std::shared_ptr<EntryQueue> entries;
  DeliveredInstances delivered{kMaxDeliveredInstances};
};

// After a failure that may come again at once (no memory), a task pauses,
// so that it neither spins nor fills standard error.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

// The interfaces are listed again at a notice of a change at most this
// often: a burst of notices (a link coming up brings several) costs one
// listing, and a link that came up is still asked within a tenth of a
// second of its notice.
constexpr auto kNoticeSpacing = std::chrono::milliseconds(50);

// A query's first header bytes: the response bit (QR) is clear.
bool isQuery(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 12 && (bytes[2] & 0x80) == 0;
}

}  // namespace

struct Browser::State {
  explicit State(const QuerySchedule& schedule) : querier(schedule) {}

  std::shared_ptr<const util::Clock> clock;
  util::TaskStarter startTask;
  std::shared_ptr<Reporter> reporter;
  std::unique_ptr<Links> links;
  std::mutex mu;
  bool receiving = false;   // the reading tasks were started
  bool querying = false;    // the querier was started
  bool delivering = false;  // the delivery task was started
  bool stopped = false;
  util::FairQueue<Delivery> outbox{kMaxWaitingPerSource, kMaxWaitingEntries};
  std::condition_variable questionsDue;    // wakes the querier
  std::condition_variable addressesHeard;  // wakes host lookups
  std::optional<Browse> browse;            // the current browse, once browse() was called
  AddressBook addresses;
  Querier querier;
  DistrustCounts distrusted;
  // The system's notices of link changes, and whether one came since the
  // links were last listed for one.
  std::unique_ptr<netif::InterfaceWatch> watch;
  bool linksChanged = false;
  std::optional<Clock::time_point> lastNoticeListing;

  // Takes what a believed response says; returns how many of its instances
  // were dropped as over their host's share of the outbox.
  size_t handle(const Message& message, const Datagram& datagram);
  void noticeLinkChange();

 private:
  // The steps of handle, under `mu`: the addresses the message gives, and
  // its instances, of which those to deliver are returned.
  void takeAddresses(const Message& message, const Datagram& datagram, Clock::time_point now);
  std::vector<Delivery> takeInstances(const Message& message, const Datagram& datagram,
                                      Clock::time_point now);
};

namespace {

// Reads, decodes and hands on one datagram; false when the endpoint cannot
// be read any more.
bool receiveOne(Browser::State& state, MulticastSocket& socket) {
  auto datagram = socket.receive();
  if (!datagram) {
    state.reporter->report(datagram.error().text() + "; no longer listening on " +
                           familyName(socket.family()));
    return false;
  }
  // Each datagram is counted once, on the link it arrived on, by what
  // became of it.
  const LinkId arrival{socket.family(), datagram->interfaceIndex};
  if (datagram->tooLong) {
    state.links->countHeard(arrival, Outcome::undecodable);
    state.reporter->report("skipped a datagram longer than 65536 bytes from " + datagram->sender);
    return true;
  }
  // Only responses teach (RFC 6762, sections 6 to 8): a query's known
  // answers are what its sender holds, and a probe's authority records what
  // it proposes to own; neither is the owner's word.
  if (isQuery(datagram->bytes)) {
    state.links->countHeard(arrival, Outcome::query);
    return true;
  }
  if (const Distrust why = state.links->judge(*datagram); why != Distrust::none) {
    state.links->countDistrusted(arrival, why);
    std::lock_guard lock(state.mu);
    state.distrusted.count(why);
    return true;
  }
  auto message = decodeMessage(datagram->bytes);
  if (!message) {
    state.links->countHeard(arrival, Outcome::undecodable);
    state.reporter->report("skipped a message from " + datagram->sender +
                           " that does not decode: " + message.error().text());
    return true;
  }
  state.links->countHeard(arrival, Outcome::believed);
  if (const size_t dropped = state.handle(*message, *datagram); dropped != 0)
    state.links->countOverShare(arrival, dropped);
  return true;
}

// Runs `step` for as long as it returns true. An exception ends one step,
// not the loop: it is reported after `failure`, and a pause follows.
template <typename Step>
void repeatSteps(Browser::State& state, const char* failure, Step step) {
  bool again = true;
  while (again) {
    auto done = util::runCatching([&] { again = step(); });
    if (!done) {
      (void)util::runCatching(
          [&] { state.reporter->report(std::string(failure) + ": " + done.error().text()); });
      state.clock->sleepFor(kPauseAfterFailure);
    }
  }
}

void receiveForever(const std::shared_ptr<Browser::State>& state,
                    const std::shared_ptr<MulticastSocket>& socket) {
  repeatSteps(*state, "dropped a datagram", [&] { return receiveOne(*state, *socket); });
}

// Sends every message whose turn has come on every link, then waits for the
// next one, until the browser is stopped. The links are listed again before
// each query for the service, and at a notice of a change, after which the
// links that became usable get the query for the service at once.
void askForever(const std::shared_ptr<Browser::State>& state) {
  Browser::State& s = *state;
  repeatSteps(s, "a question was not sent", [&] {
    std::vector<std::vector<uint8_t>> messages;
    std::optional<std::vector<uint8_t>> outOfTurn;
    bool listAgain = false;
    {
      std::unique_lock lock(s.mu);
      if (s.stopped) return false;
      const auto now = s.clock->now();
      const auto noticeListing = s.lastNoticeListing ? *s.lastNoticeListing + kNoticeSpacing : now;
      const bool noticeDue = s.linksChanged && now >= noticeListing;
      auto wake = s.querier.nextWake(now);
      if (s.linksChanged) wake = std::min(wake, noticeListing);
      if (!noticeDue && wake > now) {
        s.clock->waitUntil(s.questionsDue, lock, wake);
        return true;
      }
      auto knownAnswers = [&](const DnsName& serviceName) {
        return s.browse ? s.browse->delivered.knownAnswers(serviceName, now)
                        : std::vector<KnownAnswer>();
      };
      auto due = s.querier.takeDue(now, knownAnswers);
      if (due.gaveUp) s.addressesHeard.notify_all();
      messages = std::move(due.messages);
      listAgain = due.serviceQuery || noticeDue;
      if (noticeDue) {
        s.linksChanged = false;
        s.lastNoticeListing = now;
        // The schedule's query, when one is due now, reaches new links anyway.
        if (!due.serviceQuery) outOfTurn = s.querier.serviceQuery(knownAnswers);
      }
    }
    std::vector<LinkId> fresh;
    if (listAgain) {
      auto listed = s.links->refresh();
      if (listed) {
        fresh = std::move(*listed);
      } else {
        s.reporter->report("cannot list the network interfaces: " + listed.error().text());
      }
    }
    if (outOfTurn && !fresh.empty()) s.links->sendOn(fresh, *outOfTurn);
    for (const auto& message : messages) s.links->sendEverywhere(message);
    return true;
  });
}

// Moves instances from the outbox to the browse's entry queue, until the
// browser is stopped: the only task that waits while that queue is full.
void deliverForever(const std::shared_ptr<Browser::State>& state) {
  repeatSteps(*state, "dropped an entry", [&] {
    auto [source, delivery] = state->outbox.take();
    std::shared_ptr<EntryQueue> entries;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) return false;
      if (state->browse) entries = state->browse->entries;
    }
    if (entries) entries->put(std::move(delivery.entry));
    return true;
  });
}

void startOrReport(Browser::State& state, const std::string& what, std::function<void()> task) {
  if (auto started = state.startTask(std::move(task)); !started)
    state.reporter->report("cannot start " + what + ": " + started.error().text());
}

// Listens before anything is asked, so that no early answer is missed, and
// starts the querier and the delivery, each once.
void startWork(const std::shared_ptr<Browser::State>& state) {
  std::lock_guard lock(state->mu);
  if (!state->receiving) {
    state->receiving = true;
    for (const auto& socket : state->links->endpoints()) {
      startOrReport(*state, std::string("listening on ") + familyName(socket->family()),
                    [state, socket] { receiveForever(state, socket); });
    }
  }
  if (!state->querying) {
    state->querying = true;
    startOrReport(*state, "asking", [state] { askForever(state); });
  }
  if (!state->delivering) {
    state->delivering = true;
    startOrReport(*state, "delivering", [state] { deliverForever(state); });
  }
}

}  // namespace

void Browser::State::noticeLinkChange() {
  {
    std::lock_guard lock(mu);
    linksChanged = true;
  }
  questionsDue.notify_all();
}

void Browser::State::takeAddresses(const Message& message, const Datagram& datagram,
                                   Clock::time_point now) {
  bool heardAddress = false;
  // A response's answers and additional records are its sender's word; its
  // authority section holds none (a probe's records are in a query).
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& rr : *section) {
      netif::IpAddress address;
      if (const auto* a = std::get_if<AData>(&rr.data)) {
        address = netif::IpAddress::v4(a->address);
      } else if (const auto* aaaa = std::get_if<AaaaData>(&rr.data)) {
        address = netif::IpAddress::v6(aaaa->address);
        // Reached through the link it was heard on.
        if (address.isLinkLocal()) address.interfaceIndex = datagram.interfaceIndex;
      } else {
        continue;
      }
      const std::string key = keyOf(rr.name);
      if (rr.ttl == 0) {
        addresses.remove(key, address);
      } else {
        const bool flush = (rr.rrclass & kClassTopBit) != 0;
        addresses.add(key, datagram.source, address, rr.ttl, now, flush);
        querier.hosts().erase(key);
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
  bool newQuestions = false;
  for (auto& found :
       instancesInMessage(message, browse->serviceName, browse->service, browse->domain)) {
    if (found.entry.ttl == 0) {
      browse->delivered.forget(found.key);
      querier.instances().erase(found.key);
      continue;
    }
    if (found.hasSrv) {
      querier.instances().erase(found.key);
      if (browse->delivered.deliver(found.key, datagram.source)) {
        found.entry.source = datagram.source;
        fresh.push_back(Delivery{found.key, std::move(found.entry)});
      }
    } else if (!browse->delivered.contains(found.key)) {
      // Heard of without its SRV record: asked about, delivered when the
      // record comes (RFC 6763, section 12: responders need not send it).
      // One host's names take only a share of the places.
      newQuestions |= querier.instances().add(found.key, found.fullName, datagram.source, now);
      continue;
    }
    if (found.ptrTtl) {
      browse->delivered.rememberPtr(found.key, HeardPtr{found.fullName, *found.ptrTtl, now});
    }
  }
  if (newQuestions) questionsDue.notify_all();
  return fresh;
}

size_t Browser::State::handle(const Message& message, const Datagram& datagram) {
  // Records come from responses alone: a query's are what its sender
  // holds, not what the owner says, and taking them would let anyone who
  // asks plant a server or an address.
  if ((message.flags & kFlagResponse) == 0) return 0;
  std::vector<Delivery> fresh;
  {
    std::lock_guard lock(mu);
    const auto now = clock->now();
    takeAddresses(message, datagram, now);
    if (!browse) return 0;
    fresh = takeInstances(message, datagram, now);
  }
  size_t overShare = 0;
  // The receiver never waits: what the delivery cannot take yet waits in
  // the outbox, and an instance dropped there is delivered when next heard.
  for (auto& delivery : fresh) {
    for (auto& dropped : outbox.put(datagram.source, std::move(delivery))) {
      ++overShare;
      std::lock_guard lock(mu);
      if (browse) browse->delivered.forget(dropped.key);
    }
  }
  return overShare;
}

util::Expected<std::unique_ptr<Browser>> Browser::create(BrowserParts parts) {
  auto state = std::make_shared<State>(parts.schedule);
  state->clock = parts.clock;
  state->startTask = std::move(parts.startTask);
  state->reporter = std::make_shared<Reporter>(parts.clock, std::move(parts.writeReport));
  std::vector<std::shared_ptr<MulticastSocket>> endpoints;
  std::string openFailures;
  for (Family family : {Family::IPv4, Family::IPv6}) {
    auto socket = parts.openEndpoint(family);
    if (socket) {
      endpoints.push_back(std::move(*socket));
      continue;
    }
    state->reporter->report(std::string(familyName(family)) +
                            " endpoint left out: " + socket.error().text());
    if (!openFailures.empty()) openFailures += "; ";
    openFailures += socket.error().text();
  }
  if (endpoints.empty()) {
    return util::fail(util::Error::New("no mDNS endpoint could be opened: " + openFailures));
  }

  state->links = std::make_unique<Links>(std::move(endpoints), std::move(parts.listInterfaces),
                                         state->reporter);
  // Watching before the first listing, so that no change in between is missed.
  auto watch = parts.watchInterfaces([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) s->noticeLinkChange();
  });
  if (watch) {
    state->watch = std::move(*watch);
  } else {
    state->reporter->report("link changes are not watched (" + watch.error().text() +
                            "): new links are asked at the next query");
  }
  if (auto listed = state->links->refresh(); !listed)
    return util::fail(util::Error::Wrap("failed to list the network interfaces", listed.error()));
  // No link to join yet is no failure: the first that comes up is joined.
  // Joining that failed on every link tried is.
  if (state->links->joined() == 0) {
    if (auto failure = state->links->lastJoinFailure()) {
      return util::fail(
          util::Error::Wrap("failed to join the mDNS multicast group on any interface", *failure));
    }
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
    state_->browse.emplace(*serviceName, service, domainName, std::move(entries));
    // The first query goes out at once, from the querier.
    state_->querier.startQueries(*serviceName, state_->clock->now());
  }
  startWork(state_);
  state_->questionsDue.notify_all();
  return util::ok();
}

util::Expected<std::vector<netif::IpAddress>> Browser::lookupHost(std::string_view host,
                                                                  util::Clock::time_point until,
                                                                  bool ask) {
  auto name = DnsName::fromDotted(host);
  if (!name) return util::fail(name.error());
  const std::string key = keyOf(*name);
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (auto heard = s.addresses.get(key, s.clock->now()); !heard.empty() || !ask) {
    if (heard.empty()) return util::fail(util::Error::New("no address heard for " + key));
    return heard;
  }
  if (!s.querier.hosts().contains(key)) {
    if (!s.querier.hosts().add(key, *name, "", s.clock->now()))
      return util::fail(util::Error::New("too many hosts asked about by multicast DNS"));
    lock.unlock();
    startWork(state_);
    s.questionsDue.notify_all();
    lock.lock();
  }
  for (;;) {
    if (auto heard = s.addresses.get(key, s.clock->now()); !heard.empty()) return heard;
    if (!s.querier.hosts().contains(key))
      return util::fail(util::Error::New("no multicast DNS answer for " + key));
    if (s.clock->now() >= until)
      return util::fail(util::Error::New("no multicast DNS answer for " + key + " in time"));
    s.clock->waitUntil(s.addressesHeard, lock, until);
  }
}

DistrustCounts Browser::distrusted() const {
  std::lock_guard lock(state_->mu);
  return state_->distrusted;
}

std::vector<LinkReport> Browser::linkReports() const { return state_->links->reports(); }

void Browser::stop() {
  std::unique_ptr<netif::InterfaceWatch> watch;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    watch = std::move(state_->watch);
  }
  // Ended outside the lock: a notice being told takes it.
  watch.reset();
  state_->questionsDue.notify_all();
  state_->addressesHeard.notify_all();
  // Wakes the delivery task, which then sees the browser stopped.
  state_->outbox.put("", Delivery{});
}

}  // namespace mdns
