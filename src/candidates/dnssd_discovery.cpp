/*
 * Turns each service instance found by a DNS browse into a printer-list request. The browse runs
 * in the caller of `browseDNSSD`; its `found` callback filters the instance's targets and starts
 * one task for what is left. Those tasks can still be running when the browse has returned, so
 * they own copies of the texts they need and shared pointers to the places, the printer queue and
 * the asked hosts. Two text forms of an instance serve the log.
 */
#include "candidates/dnssd_discovery.h"

#include <algorithm>

#include "candidates/host_name.h"
#include "candidates/service_forms.h"
#include "netif/local_addresses.h"
#include "printer_request/instance_request.h"
#include "printer_request/request_places.h"
#include "util/lazy.h"
#include "util/render.h"
#include "util/tasks.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

// The local IPv4 subnets, whose reverse-mapped domains the browse asks.
std::vector<dnssd::Subnet> localSubnets() {
  std::vector<dnssd::Subnet> subnets;
  auto nets = netif::getExternalInterfaceIPNet();
  if (!nets) {
    // A failure here costs only the subnets: the caller gets an empty list and still browses the
    // search domains.
    zklog::Devf("DNS-SD: no local subnets: {}", nets.error());
    return subnets;
  }
  for (const auto& net : *nets)
    subnets.push_back(dnssd::Subnet{netif::IpAddress::v4(net.ip), net.mask});
  return subnets;
}

// Leaves out the targets that are not host names, each with a log line,
// and names the first one left in the instance's host and port.
void keepHostNames(dnssd::ServiceInstance& instance) {
  // The targets that stay keep their order, so the first usable one becomes the instance's host.
  // With `a/b` port 80 followed by `ps1.` port 443, the first is dropped and the instance gets
  // `ps1.` and 443.
  std::erase_if(instance.targets, [&](const dnssd::SrvTarget& target) {
    if (isHostName(target.host)) return false;
    zklog::Devf("SRV target {} of DNS-SD instance {} is not a host name: left out",
                util::quoted(target.host), util::quoted(instance.name));
    return true;
  });
  // Set again even when nothing was dropped, so host and port agree with the list; an empty list
  // gives "" and 0.
  instance.host = instance.targets.empty() ? "" : instance.targets.front().host;
  instance.port = instance.targets.empty() ? 0 : instance.targets.front().port;
}

// Asks the instance's targets in turn on a task of its own, which holds one
// of `places` for as long.
void startInstanceRequest(const EnvironmentPtr& env, const dnssd::ServiceInstance& instance,
                          std::shared_ptr<RequestPlaces> places,
                          std::shared_ptr<PrinterQueue> printersCh,
                          std::shared_ptr<AskedHosts> asked) {
  std::vector<std::string> hostTexts;
  for (const auto& target : instance.targets) hostTexts.push_back(dnssdHostText(target));
  // The task captures copies because `instance` is a local of the `found` callback and may be gone
  // before the task runs.
  auto started = env->startTask(
      [env, name = instance.name, domain = instance.domain, hostTexts, places, printersCh, asked] {
        // Waiting happens inside the task, so a full set of places delays this request but not the
        // browse. The place is declared outside `runCatching` and so is held until any failure has
        // been logged.
        const auto place = places->waitAndEnter();
        if (auto done = util::runCatching(
                [&] { getListFromTargets(*env, name, hostTexts, domain, printersCh, *asked); });
            !done) {
          zklog::Errorf("failed to ask DNS-SD instance {} for printers: {}", util::quoted(name),
                        done.error());
        }
      });
  // An instance whose task cannot start is given up with a log line; the browse goes on to the
  // next one.
  if (!started) {
    zklog::Errorf("failed to ask DNS-SD instance {} for printers: {}", util::quoted(instance.name),
                  started.error());
  }
}

}  // namespace

// For example, host `ps1.` with port 8443 gives `ps1.:8443`.
std::string dnssdHostText(const dnssd::SrvTarget& target) {
  return target.host + ":" + std::to_string(target.port);
}

namespace {

// The result holds views and a reference into `i`, so it must not outlive the instance; both
// callers render it within the same expression. The values follow the declaration order of
// `ServiceFields`, and the empty list at the end means no extra fields.
ServiceFields instanceFields(const dnssd::ServiceInstance& i) {
  return ServiceFields{i.name, i.service, i.domain, i.host, i.port, i.text, i.ttl, {}};
}

}  // namespace

std::string instanceSourceForm(const dnssd::ServiceInstance& i) {
  return sourceForm("dnssd::ServiceInstance", instanceFields(i));
}

std::string instanceFieldForm(const dnssd::ServiceInstance& i) {
  return fieldForm(instanceFields(i));
}

void browseDNSSD(const EnvironmentPtr& env, std::shared_ptr<PrinterQueue> printersCh,
                 std::shared_ptr<AskedHosts> asked, const dnssd::Site& site,
                 dnssd::Resolver& resolver, const dnssd::Limits& limits, size_t maxRequests) {
  // One set of places for the whole browse, kept alive by the tasks that share it. If
  // `maxRequests` is below the number of usable instances, the later tasks wait for an earlier one
  // to finish.
  auto places = std::make_shared<RequestPlaces>(maxRequests);
  dnssd::BrowseEvents events;
  events.browsing = [](const std::string& domain, const std::string& namedBy) {
    if (namedBy.empty()) {
      zklog::Devf("looking for DNS-SD services in {}", util::quoted(domain));
    } else {
      zklog::Devf("looking for DNS-SD services in {}, named by {}", util::quoted(domain),
                  util::quoted(namedBy));
    }
  };
  events.found = [&](const dnssd::ServiceInstance& found) {
    zklog::Devf("Service found via DNS-SD, {}",
                util::lazy([&] { return instanceSourceForm(found); }));
    // `found` is const, so the filtering works on a copy; the log thus has the instance as it was
    // found and again as it will be asked.
    dnssd::ServiceInstance instance = found;
    keepHostNames(instance);
    // Without a usable target no task is started and no place is used.
    if (instance.targets.empty()) return;
    zklog::Devf("found a good DNS-SD record {}",
                util::lazy([&] { return instanceFieldForm(instance); }));
    startInstanceRequest(env, instance, places, printersCh, asked);
  };
  events.failed = [](const std::string& name, uint16_t type, const util::Error& error) {
    zklog::Devf("DNS-SD query for {} {} failed: {}", util::quoted(name), dnssd::typeName(type),
                error);
  };
  // The callbacks hold references to this function's locals, which works because they are called
  // before this returns. The report counts the browse alone; requests it started may still be
  // waiting for their servers.
  const auto report = dnssd::browseServices(resolver, site, kDNSSDServiceType, events, limits,
                                            dnssd::systemRandom(), *env->clock);
  zklog::Devf(
      "DNS-SD browse done: {} queries ({} failed, {} timed out), {} domains, {} instances, {} "
      "left out by its bounds",
      report.queries, report.failed, report.timedOut, report.domainsBrowsed, report.instances,
      report.leftOut);
}

void findHostsFromDNSSD(EnvironmentPtr env, std::shared_ptr<PrinterQueue> printersCh,
                        std::shared_ptr<AskedHosts> asked, std::vector<std::string> searchDomains) {
  auto resolver = env->makeResolver();
  if (!resolver) {
    zklog::Errorf("Failed to initialize DNS-SD resolver: {}", resolver.error());
    return;
  }
  const dnssd::Site site{std::move(searchDomains), localSubnets()};
  // The resolver belongs to this function and is lent only to the browse. The request tasks
  // capture no reference to it, so it can go when the browse returns.
  browseDNSSD(env, std::move(printersCh), std::move(asked), site, **resolver);
}

}  // namespace discovery
