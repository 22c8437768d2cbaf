/*
 * Keeps, for each address family, the set of network links whose multicast group is joined, sends
 * messages out on them and counts what happens there. A refresh takes a new interface listing,
 * joins or drops links, rebuilds the report table and returns the links still owed a message; a
 * successful send is what settles that debt. Sending, counting and judging work on the state the
 * last successful refresh left, so nothing is sent before one. One mutex guards that state: public
 * methods take it, private helpers expect it held and must not lock it again.
 */
#include "mdns/links.h"

#include <algorithm>

namespace mdns {
namespace {

bool hasAddressOf(const netif::Interface& iface, Family family) {
  return family == Family::IPv4 ? iface.hasIPv4() : iface.hasIPv6();
}

// A link to send on now: up, able to carry multicast, and with an address
// of the family to send from. IPv6 multicast is not looped back over a
// loopback interface: nobody would hear it there.
bool usable(const netif::Interface& iface, Family family) {
  if (family == Family::IPv6 && iface.loopback) return false;
  return iface.up && iface.multicast && hasAddressOf(iface, family);
}

}  // namespace

Links::Links(std::vector<std::shared_ptr<MulticastSocket>> endpoints, InterfaceLister list,
             std::shared_ptr<Reporter> reporter)
    : endpoints_(std::move(endpoints)), list_(std::move(list)), reporter_(std::move(reporter)) {
  for (const auto& endpoint : endpoints_)
    families_.push_back(FamilyLinks{endpoint, {}, {}, {}, false, {}, {}, {}});
}

// The insertion tells whether the index was already there, so joining and sending share one report
// per link. A successful join, or a joined link leaving the listing, clears the mark and lets a
// later failure be reported.
void Links::reportOnce(FamilyLinks& links, unsigned index, const std::string& text) {
  if (links.reported.insert(index).second) reporter_->report(text);
}

util::Expected<std::vector<LinkId>> Links::refresh() {
  // Listed before the lock is taken, so a slow listing does not hold up counting or sending. A
  // failure returns before any state has changed.
  auto interfaces = list_();
  if (!interfaces) return util::fail(interfaces.error());
  std::lock_guard lock(mu_);
  std::vector<LinkId> fresh;
  for (auto& links : families_) {
    // Must run before tabulate(), which reads the joined links and the join failures this call
    // gathers.
    refreshFamily(links, *interfaces);
    tabulate(links, *interfaces);
    const Family family = links.endpoint->family();
    for (const auto& [index, iface] : links.joined) {
      if (!usable(iface, family)) {
        // Down, or its address gone: asked afresh when it is usable again.
        links.sentOn.erase(index);
      } else if (links.sentOn.count(index) == 0) {
        // Not marked as sent here: only a successful send does that, so a link the caller does not
        // send on is returned again by the next refresh.
        fresh.push_back(LinkId{family, index});
      }
    }
  }
  // Moved only after the loop, since each family reads the listing.
  interfaces_ = std::move(*interfaces);
  return fresh;
}

void Links::refreshFamily(FamilyLinks& links, const std::vector<netif::Interface>& interfaces) {
  const Family family = links.endpoint->family();
  // Gone from the system: its membership went with it.
  for (auto it = links.joined.begin(); it != links.joined.end();) {
    bool present = false;
    for (const auto& iface : interfaces) present = present || iface.index == it->first;
    if (present) {
      ++it;
    } else {
      links.reported.erase(it->first);
      links.sentOn.erase(it->first);
      it = links.joined.erase(it);
    }
  }
  for (const auto& iface : interfaces) {
    // Index 0 stands for an unknown arrival link in the counts, so no real link may take it.
    if (iface.index == 0) continue;
    if (auto known = links.joined.find(iface.index); known != links.joined.end()) {
      // Still joined, even while down; its addresses may have changed.
      known->second = iface;
      continue;
    }
    // No address is required for joining: a link without one is listened on, and usable() keeps it
    // from being sent on until it has one.
    if (!iface.up || !iface.multicast) continue;
    // Links already joined keep their place even while down, so a newcomer gets in only once one
    // of them leaves the listing.
    if (links.joined.size() >= kMaxLinksPerFamily) {
      if (!links.reportedLimit) {
        links.reportedLimit = true;
        reporter_->report(std::string(familyName(family)) + ": more than " +
                          std::to_string(kMaxLinksPerFamily) + " links; " + iface.name +
                          " and later ones left out");
      }
      continue;
    }
    // A failed link stays out of `joined`, so the next refresh tries it again; the error text is
    // renewed at each try though the report goes out once.
    if (auto st = links.endpoint->joinGroup(iface); !st) {
      lastJoinFailure_ = st.error();
      links.joinsFailedNow[iface.index] = st.error().text();
      reportOnce(links, iface.index, st.error().text());
      continue;
    }
    links.reported.erase(iface.index);
    links.joined.emplace(iface.index, iface);
  }
}

size_t Links::joined() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& links : families_) n += links.joined.size();
  return n;
}

std::optional<util::Error> Links::lastJoinFailure() const {
  std::lock_guard lock(mu_);
  return lastJoinFailure_;
}

void Links::tabulate(FamilyLinks& links, const std::vector<netif::Interface>& interfaces) {
  std::map<unsigned, LinkEntry> table;
  // The first call for an index wins and later ones return early, so the order of the three passes
  // below sets the priority. With 30 joined links and 5 others listed, 2 of the 5 get a place and
  // links that are gone get none. The early return also keeps an entry already moved out of the
  // old table from being used again. A link left without a place loses its counts.
  auto keep = [&](unsigned index, const netif::Interface* iface) {
    if (index == 0 || table.size() >= kMaxLinksPerFamily || table.count(index) != 0) return;
    LinkEntry entry;
    if (auto old = links.table.find(index); old != links.table.end())
      entry = std::move(old->second);
    entry.listed = iface != nullptr;
    entry.up = iface && iface->up;
    entry.multicast = iface && iface->multicast;
    if (iface) entry.name = iface->name;
    // A link neither tried now nor joined, such as one that is down, keeps the error of its last
    // failed try.
    if (auto failed = links.joinsFailedNow.find(index); failed != links.joinsFailedNow.end()) {
      entry.joinError = failed->second;
    } else if (links.joined.count(index) != 0) {
      entry.joinError.clear();
    }
    table.emplace(index, std::move(entry));
  };
  for (const auto& [index, iface] : links.joined) keep(index, &iface);
  for (const auto& iface : interfaces) keep(iface.index, &iface);
  for (const auto& [index, entry] : links.table) keep(index, nullptr);
  links.table = std::move(table);
  links.joinsFailedNow.clear();
}

// Null only when no endpoint serves the family. The pointer is good only while the lock is held,
// because tabulate() replaces the table.
LinkCounters* Links::countersOf(const LinkId& link) {
  for (auto& links : families_) {
    if (links.endpoint->family() != link.family) continue;
    auto it = links.table.find(link.index);
    return it != links.table.end() ? &it->second.counters : &links.unknown;
  }
  return nullptr;
}

// Adds to the received total, as countDistrusted() does, so a datagram must go to just one of the
// two.
void Links::countHeard(const LinkId& link, Outcome outcome) {
  std::lock_guard lock(mu_);
  LinkCounters* counters = countersOf(link);
  if (!counters) return;
  ++counters->datagramsReceived;
  switch (outcome) {
    case Outcome::believed:
      ++counters->responsesBelieved;
      break;
    case Outcome::query:
      ++counters->queries;
      break;
    case Outcome::undecodable:
      ++counters->undecodable;
      break;
  }
}

void Links::countDistrusted(const LinkId& link, Distrust why) {
  std::lock_guard lock(mu_);
  if (LinkCounters* counters = countersOf(link)) {
    ++counters->datagramsReceived;
    counters->notBelieved.count(why);
  }
}

// Counts instances, not datagrams, and so leaves the received total alone.
void Links::countOverShare(const LinkId& link, size_t instances) {
  std::lock_guard lock(mu_);
  if (LinkCounters* counters = countersOf(link)) counters->overShare += instances;
}

std::vector<LinkReport> Links::reports() const {
  std::lock_guard lock(mu_);
  std::vector<LinkReport> out;
  for (const auto& links : families_) {
    const Family family = links.endpoint->family();
    for (const auto& [index, entry] : links.table) {
      // Filled by position: the values must follow the field order of LinkReport.
      out.push_back(LinkReport{family, index, entry.name, entry.listed, entry.up, entry.multicast,
                               links.joined.count(index) != 0, entry.joinError, entry.counters});
    }
  }
  for (const auto& links : families_) {
    LinkReport unknown;
    unknown.family = links.endpoint->family();
    unknown.counters = links.unknown;
    out.push_back(std::move(unknown));
  }
  return out;
}

void Links::sendOnLink(FamilyLinks& links, unsigned index, const netif::Interface& iface,
                       std::span<const uint8_t> message) {
  // A joined link may be down or without an address; it is passed over without an error or a
  // report.
  if (!usable(iface, links.endpoint->family())) return;
  if (auto st = links.endpoint->sendToGroup(message, iface); !st) {
    // Sent again at the next notice (an IPv6 address that was still
    // tentative is ready then) or query.
    links.sentOn.erase(index);
    reportOnce(links, index, st.error().text());
    return;
  }
  links.sentOn.insert(index);
  if (auto it = links.table.find(index); it != links.table.end()) ++it->second.counters.queriesSent;
}

void Links::sendEverywhere(std::span<const uint8_t> message) {
  std::lock_guard lock(mu_);
  for (auto& links : families_) {
    for (const auto& [index, iface] : links.joined) sendOnLink(links, index, iface, message);
  }
}

void Links::sendOn(const std::vector<LinkId>& to, std::span<const uint8_t> message) {
  std::lock_guard lock(mu_);
  for (auto& links : families_) {
    for (const LinkId& link : to) {
      if (link.family != links.endpoint->family()) continue;
      // A link dropped since the caller got its list is no longer found here and is skipped.
      if (auto it = links.joined.find(link.index); it != links.joined.end())
        sendOnLink(links, link.index, it->second, message);
    }
  }
}

// Until a refresh has succeeded, the response is judged against an empty listing.
Distrust Links::judge(const Datagram& response) const {
  std::lock_guard lock(mu_);
  return judgeResponse(response, interfaces_);
}

}  // namespace mdns
