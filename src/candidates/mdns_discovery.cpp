#include "candidates/mdns_discovery.h"

#include <chrono>

#include "candidates/host_name.h"
#include "candidates/service_forms.h"
#include "netif/ip_address.h"
#include "printer_request/printer_list.h"
#include "printer_request/request_places.h"
#include "util/lazy.h"
#include "util/render.h"
#include "util/tasks.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

constexpr const char* kServiceType = "_vantrels._tcp";

// After a failure that may come again at once (no memory), the loops below
// pause, so that they neither spin nor fill the log.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

std::string addrV4Text(const mdns::ServiceEntry& e) {
  return e.addrV4 ? netif::IpAddress::v4(*e.addrV4).text() : "<nil>";
}
std::string addrV6Text(const mdns::ServiceEntry& e) {
  return e.addrV6 ? netif::IpAddress::v6(*e.addrV6).text(netif::Ipv4Tail::hexGroups) : "<nil>";
}

}  // namespace

std::string mdnsHostText(const mdns::ServiceEntry& entry) {
  const std::string name = entry.addrV4 ? netif::IpAddress::v4(*entry.addrV4).text() : entry.host;
  return name + ":" + std::to_string(entry.port);
}

namespace {

ServiceFields entryFields(const mdns::ServiceEntry& e) {
  return ServiceFields{
      e.name, e.service, e.domain, e.host,
      e.port, e.text,    e.ttl,    {{"AddrV4", addrV4Text(e)}, {"AddrV6", addrV6Text(e)}}};
}

}  // namespace

std::string entrySourceForm(const mdns::ServiceEntry& e) {
  return sourceForm("mdns::ServiceEntry", entryFields(e));
}

std::string entryFieldForm(const mdns::ServiceEntry& e) { return fieldForm(entryFields(e)); }

void reportMDNSDistrust(const Environment& env) {
  const auto browser = env.runBrowser->get();
  if (!browser) return;
  zklog::Devf("mDNS responses not believed: {}", mdns::describe(browser->distrusted()));
}

void findHostsFromMDNS(EnvironmentPtr env, std::shared_ptr<HostQueue> resChan) {
  auto created = mdns::Browser::create(env->browserParts());
  if (!created) {
    zklog::Errorf("Failed to initialize resolver: {}", created.error());
    return;
  }
  std::shared_ptr<mdns::Browser> browser = std::move(*created);
  auto entries = std::make_shared<mdns::EntryQueue>(10);
  auto started = env->startTask(
      [entries, resChan = std::move(resChan), clock = env->clock, observer = env->observer] {
        forwardMDNSHosts(entries, resChan, *clock, observer.get());
      });
  if (!started) {
    // Nobody would take the entries: no query either.
    zklog::Errorf("failed to start mDNS discovery: {}", started.error());
    return;
  }
  // The browser's tasks keep what they need, so it goes on after this
  // returns; the clients' lookups keep the Browser object itself.
  env->runBrowser->set(browser);
  if (auto st = browser->browse(kServiceType, "", entries); !st) {
    zklog::Errorf("failed to make mDNS query err : {}", st.error());
  }
  zklog::Devf("mdns response channel closed");
}

void forwardMDNSHosts(std::shared_ptr<mdns::EntryQueue> entries, std::shared_ptr<HostQueue> resChan,
                      const util::Clock& clock, RunObserver* observer) {
  for (;;) {
    auto done = util::runCatching([&] {
      const mdns::ServiceEntry entry = entries->take();
      zklog::Devf("Service found via mDNS, {}", util::lazy([&] { return entrySourceForm(entry); }));
      if (entry.service.find(kServiceType) == std::string::npos || entry.port < 1) {
        if (observer) observer->mdnsLeftOut(entry, "another service, or no port");
        return;
      }
      if (!entry.addrV4 && !isHostName(entry.host)) {
        zklog::Devf("mDNS host {} is not a host name: left out", util::quoted(entry.host));
        if (observer) observer->mdnsLeftOut(entry, "its host is not a host name");
        return;
      }
      zklog::Devf("found a good mdns record {}", util::lazy([&] { return entryFieldForm(entry); }));
      const std::string hostText = mdnsHostText(entry);
      if (observer) observer->mdnsCandidate(entry, hostText);
      resChan->put(entry.source, hostText);
    });
    if (!done) {
      zklog::Errorf("failed to handle an mDNS entry: {}", done.error());
      clock.sleepFor(kPauseAfterFailure);
    }
  }
}

void queryMDNSServers(EnvironmentPtr env, std::shared_ptr<HostQueue> mdnsHostCh,
                      std::shared_ptr<PrinterQueue> printersCh, std::shared_ptr<AskedHosts> asked,
                      size_t maxRequests, size_t maxPerSource) {
  std::shared_ptr<RequestPlaces> places;
  for (;;) {
    auto done = util::runCatching([&] {
      // A freed place lets the host queue's taker look at the waiting hosts again.
      if (!places) {
        places = std::make_shared<RequestPlaces>(maxRequests, maxPerSource,
                                                 [mdnsHostCh] { mdnsHostCh->recheck(); });
      }
      // The next host text is taken only when a request may start for it.
      auto [source, host] =
          mdnsHostCh->take([&](const std::string& from) { return places->mayEnter(from); });
      // Each server is asked once per run, however often it is announced or
      // under however many names, and whether mDNS or DNS-SD found it.
      auto claim = asked->claim(host, source);
      if (!claim.report) {
        zklog::Devf("already asked {} for printers in this run", util::quoted(host));
        return;
      }
      auto place = places->enter(source);
      zklog::Devf("getting printers from {}, discovered from mdns ", util::quoted(host));
      startGetListFromServer(env, host, printersCh, std::move(place), std::move(claim.report));
    });
    if (!done) {
      zklog::Errorf("failed to ask an mDNS host for printers: {}", done.error());
      env->clock->sleepFor(kPauseAfterFailure);
    }
  }
}

}  // namespace discovery
