// Feeds arbitrary datagrams to the DNS message decoder and, when one
// decodes, to the browser's instance building, checking the limits that a
// decoded name must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/dns_message.h"
#include "mdns/instances.h"
#include "netif/ip_address.h"

namespace {

// Aborts unless the name fits the DNS limits. The count starts at 1 for the root's zero byte and
// each label adds its length byte, so _vantrels._tcp.local comes to 1 + 10 + 5 + 6 = 22.
void checkName(const mdns::DnsName& name) {
  size_t wireLength = 1;
  for (const auto& label : name.labels) {
    // On the wire a zero length ends the name, so an empty label inside one could not be written
    // back.
    if (label.empty() || label.size() > 63) std::abort();
    wireLength += 1 + label.size();
  }
  if (wireLength > 255) std::abort();
  (void)name.text();
}

void checkRecords(const std::vector<mdns::ResourceRecord>& records) {
  for (const auto& rr : records) {
    checkName(rr.name);
    if (const auto* ptr = std::get_if<mdns::PtrData>(&rr.data)) checkName(ptr->target);
    if (const auto* srv = std::get_if<mdns::SrvData>(&rr.data)) checkName(srv->target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = mdns::decodeMessage(std::span<const uint8_t>(data, size));
  // A refused datagram is an ordinary outcome; only broken limits abort.
  if (!message) return 0;
  for (const auto& q : message->questions) checkName(q.name);
  checkRecords(message->answers);
  checkRecords(message->authorities);
  checkRecords(message->additionals);

  // Parsed once, at the first input that decodes, and reused by later ones.
  static const mdns::DnsName service = *mdns::DnsName::fromDotted("_vantrels._tcp.local.");
  for (const auto& found : mdns::instancesInMessage(*message, service, "_vantrels._tcp", "local")) {
    // The text is discarded: formatting runs only so that a crash in it shows.
    if (found.entry.addrV4) (void)netif::IpAddress::v4(*found.entry.addrV4).text();
    if (found.entry.addrV6) (void)netif::IpAddress::v6(*found.entry.addrV6).text();
  }
  return 0;
}
