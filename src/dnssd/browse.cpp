// The browse runs on one thread as a chain of answers: the first questions
// (each search domain's instances, and the domain-enumeration names) go out
// at once; each answer's handler asks what follows from it (a browse domain's
// instances, an instance's SRV and TXT records), so questions that do not
// depend on each other are in flight together and a site that publishes
// nothing costs one round trip. Every question counts against the limits
// before it is asked, and none is asked after the browse's own deadline, read
// on the clock the caller gives (tests move a clock of their own).
#include "dnssd/browse.h"

#include <algorithm>
#include <memory>
#include <variant>

namespace dnssd {
namespace {

bool contains(const std::vector<mdns::DnsName>& names, const mdns::DnsName& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const mdns::DnsName& n) { return n.equals(name); });
}

// A label as a name's text shows it, without the final dot.
std::string labelText(const std::string& label) {
  std::string text = mdns::DnsName{{label}}.text();
  text.pop_back();
  return text;
}

class Browse {
 public:
  Browse(Resolver& resolver, const std::string& serviceType, const BrowseEvents& events,
         const Limits& limits, RandomUpTo random, const util::Clock& clock)
      : resolver_(resolver),
        serviceType_(serviceType),
        events_(events),
        limits_(limits),
        random_(std::move(random)),
        clock_(clock),
        end_(clock.now() + limits.browseTime) {}

  BrowseReport run(const Site& site) {
    auto service = mdns::DnsName::fromDotted(serviceType_);
    if (!service) return report_;
    service_ = std::move(*service);
    for (const auto& domain : searchDomainNames(site.searchDomains)) browseDomain(domain, "");
    for (const auto& domain :
         enumerationDomains(site.searchDomains, site.subnets, limits_.enumerationDomains)) {
      for (const auto& name : enumerationNames(domain)) {
        ask(name, mdns::kTypePTR, [this, name](Records records) {
          for (const auto& r : records) {
            if (const auto* ptr = std::get_if<mdns::PtrData>(&r.data)) {
              browseDomain(ptr->target, name.text());
            }
          }
        });
      }
    }
    resolver_.wait();
    return report_;
  }

 private:
  // Asks unless a limit or the deadline forbids. `then` gets the records of
  // an answer; a failure is told to events_.failed, then to `otherwise`.
  bool ask(const mdns::DnsName& name, uint16_t type, std::function<void(Records)> then,
           std::function<void()> otherwise = {}) {
    const auto now = clock_.now();
    if (report_.queries >= limits_.queries || now >= end_) {
      ++report_.leftOut;
      return false;
    }
    ++report_.queries;
    const auto until = std::min(now + limits_.queryTime, end_);
    resolver_.ask(Question{name, type}, until,
                  [this, name, type, then = std::move(then),
                   otherwise = std::move(otherwise)](util::Expected<Records> answer) {
                    if (answer) return then(std::move(*answer));
                    ++report_.failed;
                    if (answer.error().is(ErrTimedOut())) ++report_.timedOut;
                    if (events_.failed) events_.failed(name.text(), type, answer.error());
                    if (otherwise) otherwise();
                  });
    return true;
  }

  // Asks for the service's instances in `domain`, once per domain.
  void browseDomain(const mdns::DnsName& domain, const std::string& namedBy) {
    if (domain.labels.empty() || contains(browsed_, domain)) return;
    if (browsed_.size() >= limits_.browseDomains) {
      ++report_.leftOut;
      return;
    }
    auto serviceName = nameUnder(domain, service_.labels);
    if (!serviceName) return;
    browsed_.push_back(domain);
    ++report_.domainsBrowsed;
    if (events_.browsing) events_.browsing(domain.text(), namedBy);
    ask(*serviceName, mdns::kTypePTR,
        [this, domain](Records records) { resolveInstances(domain, records); });
  }

  void resolveInstances(const mdns::DnsName& domain, const Records& records) {
    size_t taken = 0;
    for (const auto& r : records) {
      const auto* ptr = std::get_if<mdns::PtrData>(&r.data);
      if (!ptr || ptr->target.labels.empty() || contains(instances_, ptr->target)) continue;
      const mdns::DnsName& instance = ptr->target;
      // Both of its questions, or none.
      if (taken >= limits_.instancesPerDomain || report_.instances >= limits_.instances ||
          report_.queries + 2 > limits_.queries) {
        ++report_.leftOut;
        continue;
      }
      ++taken;
      instances_.push_back(instance);
      resolveInstance(domain, instance);
    }
  }

  // What is known of one instance while its two answers come in.
  struct Resolving {
    ServiceInstance instance;
    std::vector<mdns::SrvData> srv;
    bool srvAnswered = false;
    int waitingFor = 2;
  };

  void resolveInstance(const mdns::DnsName& domain, const mdns::DnsName& name) {
    ++report_.instances;
    auto resolving = std::make_shared<Resolving>();
    resolving->instance.name = labelText(name.labels.front());
    resolving->instance.service = serviceType_;
    resolving->instance.domain = domain.text();
    // Delivered once both questions are over, when the SRV one was answered.
    auto over = [this, resolving] {
      if (--resolving->waitingFor == 0 && resolving->srvAnswered) deliver(*resolving);
    };
    const bool srvAsked = ask(
        name, mdns::kTypeSRV,
        [resolving, over](Records records) {
          resolving->srvAnswered = true;
          for (auto& r : records) {
            if (auto* srv = std::get_if<mdns::SrvData>(&r.data)) {
              resolving->instance.ttl = r.ttl;
              resolving->srv.push_back(std::move(*srv));
            }
          }
          over();
        },
        over);
    const bool txtAsked = ask(
        name, mdns::kTypeTXT,
        [this, resolving, over](Records records) {
          keepText(resolving->instance, records);
          over();
        },
        over);
    // Answers come only from the resolver's wait(), after this returns.
    if (!srvAsked) --resolving->waitingFor;
    if (!txtAsked) --resolving->waitingFor;
  }

  void keepText(ServiceInstance& instance, const Records& records) const {
    size_t bytes = 0;
    for (const auto& r : records) {
      const auto* txt = std::get_if<mdns::TxtData>(&r.data);
      if (!txt) continue;
      for (const auto& s : txt->strings) {
        if (bytes + s.size() > limits_.textBytes) return;
        bytes += s.size();
        instance.text.push_back(s);
      }
    }
  }

  // The instance with its targets in the order they are to be asked: a
  // target that cannot be asked (port 0, or ".": no service) is left out,
  // and so is a repeat.
  void deliver(Resolving& resolving) {
    auto& records = resolving.srv;
    std::erase_if(records,
                  [](const mdns::SrvData& r) { return r.port == 0 || r.target.labels.empty(); });
    const size_t usable = records.size();
    std::vector<mdns::SrvData> kept;
    for (auto& srv : orderForUse(std::move(records), random_, limits_.targetsPerInstance)) {
      const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const mdns::SrvData& k) {
        return k.port == srv.port && k.target.equals(srv.target);
      });
      if (!repeat) kept.push_back(std::move(srv));
    }
    report_.leftOut += usable - std::min(usable, limits_.targetsPerInstance);
    ServiceInstance& instance = resolving.instance;
    for (const auto& srv : kept) instance.targets.push_back(SrvTarget{srv.target.text(), srv.port});
    if (!instance.targets.empty()) {
      instance.host = instance.targets.front().host;
      instance.port = instance.targets.front().port;
    }
    if (events_.found) events_.found(instance);
  }

  Resolver& resolver_;
  const std::string serviceType_;
  const BrowseEvents& events_;
  const Limits limits_;
  const RandomUpTo random_;
  const util::Clock& clock_;
  const util::Clock::time_point end_;
  mdns::DnsName service_;
  std::vector<mdns::DnsName> browsed_;
  std::vector<mdns::DnsName> instances_;
  BrowseReport report_;
};

}  // namespace

BrowseReport browseServices(Resolver& resolver, const Site& site, const std::string& serviceType,
                            const BrowseEvents& events, const Limits& limits, RandomUpTo random,
                            const util::Clock& clock) {
  Browse browse(resolver, serviceType, events, limits, std::move(random), clock);
  return browse.run(site);
}

}  // namespace dnssd
