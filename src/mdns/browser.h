// The mDNS service browser: asks every link of the workstation for the
// instances of a service type, again and again at growing intervals, asks
// about instances heard of without their SRV record, and delivers each
// instance once per browse, when its SRV record is in hand, on a queue, for
// as long as the process lives. It also answers lookups of the host names it
// hears of, asking the link for their addresses when it has none
// (docs/mdns.md).
//
// It believes only responses, and only those that came from the link they
// arrived on (origin.h); it asks a link that comes up at once, told by the
// system's notices (netif/interface_watch.h).
//
// Its parts, each in a file of its own: the links and their endpoints
// (links.h, udp_socket.h), which responses it believes (origin.h), the
// reading of a message into instances (instances.h), what it asks and when
// (querier.h), the instances it delivered (delivered_instances.h), the
// addresses it heard (address_book.h) and its reports (report.h). It takes
// its endpoints, the interface list and its notices, and its clock from
// outside, so that tests can stand in for the network and for time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/address_book.h"
#include "mdns/delivered_instances.h"
#include "mdns/instances.h"
#include "mdns/link_report.h"
#include "mdns/links.h"
#include "mdns/origin.h"
#include "mdns/querier.h"
#include "mdns/report.h"
#include "mdns/service_entry.h"
#include "mdns/udp_socket.h"
#include "netif/interface_watch.h"
#include "util/clock.h"
#include "util/expected.h"
#include "util/tasks.h"

namespace mdns {

// Instances waiting to go onto the entry queue: the receivers never wait
// for it, so what the entry queue cannot take yet waits here, at most
// kMaxWaitingPerSource for one announcing host (its oldest dropped first)
// and kMaxWaitingEntries in all; the hosts' instances go on in turn.
inline constexpr size_t kMaxWaitingPerSource = 16;
inline constexpr size_t kMaxWaitingEntries = 256;

// What the browser takes from outside; the defaults are the system's.
struct BrowserParts {
  QuerySchedule schedule;
  std::shared_ptr<const util::Clock> clock = util::steadyClock();
  // Starts the browser's tasks, each of which runs for as long as it lives.
  util::TaskStarter startTask = util::startTask;
  // Opens the endpoint of one family.
  std::function<util::Expected<std::shared_ptr<MulticastSocket>>(Family)> openEndpoint =
      [](Family family) -> util::Expected<std::shared_ptr<MulticastSocket>> {
    auto socket = openMulticastSocket(family);
    if (!socket) return util::fail(socket.error());
    return std::shared_ptr<MulticastSocket>(std::move(*socket));
  };
  InterfaceLister listInterfaces = netif::listInterfaces;
  // Starts the notices of link changes: `changed` runs after each. Where it
  // fails the links are listed again only before each query.
  std::function<util::Expected<std::unique_ptr<netif::InterfaceWatch>>(
      std::function<void()> changed)>
      watchInterfaces = netif::watchInterfaces;
  // Where reports go, line by line; standard error when empty.
  std::function<void(const std::string& line)> writeReport;
};

class Browser {
 public:
  // Opens the IPv4 and IPv6 endpoints and joins the mDNS groups on every
  // link. Fails when neither endpoint opens, when the interfaces cannot be
  // listed, or when joining failed on every link tried. With no link to
  // join yet it waits for the first to come up.
  static util::Expected<std::unique_ptr<Browser>> create(BrowserParts parts = {});

  // Sends the first query for `service` in `domain` ("" means "local") on
  // every link, asks again at growing intervals for as long as the process
  // lives, and delivers the instances heard from then on into `entries`,
  // each once, again only after it said goodbye (time to live 0), the
  // announcing hosts in turn. An instance dropped while waiting for the
  // queue (kMaxWaitingPerSource) is delivered when next heard. Fails only
  // when the query cannot be built. Reception, delivery and the questions
  // run on detached threads that hold what they use, so destroying the
  // Browser stops nothing and nothing ever waits for them; a full entry
  // queue holds up delivery alone, never reception.
  util::Status browse(std::string_view service, std::string_view domain,
                      std::shared_ptr<EntryQueue> entries);

  // The addresses of `host` ("h.local." or "h.local") heard from the link.
  // When none has been heard and `ask` is set, asks for its A and AAAA
  // records as the schedule says and waits for the first answer until
  // `until`; fails when none comes or too many hosts are being asked about.
  util::Expected<std::vector<netif::IpAddress>> lookupHost(std::string_view host,
                                                           util::Clock::time_point until, bool ask);

  // How many responses were not believed so far, by reason.
  DistrustCounts distrusted() const;

  // Each link's state and counts so far (link_report.h): the links of both
  // families, then each family's unknown link. Cheap enough to ask often.
  std::vector<LinkReport> linkReports() const;

  // Ends the questions, the deliveries and the notices; the receivers end
  // when their endpoints fail. The program never stops its browser: tests do, so that
  // their browsers do not outlive them.
  void stop();

  struct State;

 private:
  explicit Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mdns
