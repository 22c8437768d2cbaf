// The links the browser listens and asks on.
//
// One endpoint per family serves every link: the family's group is joined on
// each interface that is up and can carry multicast, and every message the
// browser sends goes out on each of those that holds an address of the
// family, whichever way the routing table points (RFC 6762 expects a
// querier on several links to ask on each). The interfaces are listed again
// when the system says they changed and before each query for the service,
// so a link that came up since (Wi-Fi associating, a cable plugged in) is
// joined and asked from then on, and one that went away is dropped quietly.
// A link on which joining or sending fails is reported once, and the others
// go on. The listing also tells which responses came from the link they
// arrived on (origin.h). Each link's counts (link_report.h) are kept here,
// beside what they count.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mdns/link_report.h"
#include "mdns/origin.h"
#include "mdns/report.h"
#include "mdns/udp_socket.h"
#include "netif/interfaces.h"
#include "util/error.h"
#include "util/expected.h"

namespace mdns {

// Links asked on per family; a workstation has a handful, and further ones
// (a host with hundreds of virtual interfaces) are left out, so that one
// question never costs more than this many datagrams per family.
inline constexpr size_t kMaxLinksPerFamily = 32;

using InterfaceLister = std::function<util::Expected<std::vector<netif::Interface>>()>;

// One link of one family: the endpoint's family and the interface's index.
struct LinkId {
  Family family;
  unsigned index;
  bool operator==(const LinkId&) const = default;
};

class Links {
 public:
  // `endpoints`: at most one per family.
  Links(std::vector<std::shared_ptr<MulticastSocket>> endpoints, InterfaceLister list,
        std::shared_ptr<Reporter> reporter);

  // Lists the interfaces, joins the groups on the links that came up and
  // forgets those that went away; returns the links that can be sent on and
  // have not been since they could (a link that came up, or whose first
  // send failed while its address was still tentative). Fails only when the
  // interfaces cannot be listed; the links then stay as they were.
  util::Expected<std::vector<LinkId>> refresh();

  // How many links the groups are joined on, both families together.
  size_t joined() const;
  // The last failure to join a group, if any.
  std::optional<util::Error> lastJoinFailure() const;

  // Sends `message` out of every link of each family, from that family's
  // endpoint.
  void sendEverywhere(std::span<const uint8_t> message);
  // Sends `message` out of `links` alone (those still usable).
  void sendOn(const std::vector<LinkId>& links, std::span<const uint8_t> message);

  // Whether `response` came from the link it arrived on, by the interfaces
  // as last listed (origin.h).
  Distrust judge(const Datagram& response) const;

  // Counts a datagram that arrived on `link` (index 0 when not known) and
  // what became of it.
  void countHeard(const LinkId& link, Outcome outcome);
  // Counts a response that arrived on `link` and was not believed.
  void countDistrusted(const LinkId& link, Distrust why);
  // Counts `instances` heard on `link` and dropped as over their host's share.
  void countOverShare(const LinkId& link, size_t instances);
  // Every link of each family with its counts, then each family's unknown
  // link.
  std::vector<LinkReport> reports() const;

  const std::vector<std::shared_ptr<MulticastSocket>>& endpoints() const { return endpoints_; }

 private:
  // What the report tells of one link besides whether it is joined.
  struct LinkEntry {
    std::string name;
    bool listed = false;
    bool up = false;
    bool multicast = false;
    std::string joinError;
    LinkCounters counters;
  };
  struct FamilyLinks {
    std::shared_ptr<MulticastSocket> endpoint;
    std::map<unsigned, netif::Interface> joined;  // by index
    std::set<unsigned> reported;                  // links whose failure was reported
    std::set<unsigned> sentOn;                    // usable links whose last send went out
    bool reportedLimit = false;                   // kMaxLinksPerFamily was passed
    // At most kMaxLinksPerFamily, by index: the joined links always have
    // their place, then those listed, then those gone while room is left.
    std::map<unsigned, LinkEntry> table;
    LinkCounters unknown;                            // arrival link not known or not in `table`
    std::map<unsigned, std::string> joinsFailedNow;  // by index, in this listing
  };
  void refreshFamily(FamilyLinks& links, const std::vector<netif::Interface>& interfaces);
  void tabulate(FamilyLinks& links, const std::vector<netif::Interface>& interfaces);
  LinkCounters* countersOf(const LinkId& link);
  void reportOnce(FamilyLinks& links, unsigned index, const std::string& text);
  void sendOnLink(FamilyLinks& links, unsigned index, const netif::Interface& iface,
                  std::span<const uint8_t> message);

  std::vector<std::shared_ptr<MulticastSocket>> endpoints_;
  InterfaceLister list_;
  std::shared_ptr<Reporter> reporter_;
  mutable std::mutex mu_;
  std::vector<FamilyLinks> families_;
  std::vector<netif::Interface> interfaces_;  // as last listed
  std::optional<util::Error> lastJoinFailure_;
};

}  // namespace mdns
