#include "mdns/instances.h"

#include <unordered_map>
#include <variant>

namespace mdns {
namespace {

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

}  // namespace

std::string keyOf(const DnsName& name) {
  std::string key = name.text();
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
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

  // A response's answers and additional records; its authority section
  // holds none of a responder's records (a probe's are in a query).
  std::vector<const ResourceRecord*> records;
  for (const auto* section : {&message.answers, &message.additionals}) {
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

}  // namespace mdns
