// Reading one message into the service instances it describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/service_entry.h"

namespace mdns {

// A name's key: its text in lower case, equal exactly when the names are.
std::string keyOf(const DnsName& name);

// An instance found in one message; `key` identifies it across messages.
struct FoundInstance {
  std::string key;
  DnsName fullName;
  ServiceEntry entry;
  bool hasSrv = false;             // the message held the instance's SRV record
  std::optional<uint32_t> ptrTtl;  // the time to live of its PTR record, when one was there
};

// The instances that one response names for `serviceName` (e.g.
// "_vantrels._tcp.local."), with `service` and `domain` filled in, from its
// answer and additional records: PTR records of the service name point at
// instances, SRV and TXT records under it describe them, and A and AAAA
// records for an instance's host give its addresses (the first of each kind
// wins). The authority section is not read.
std::vector<FoundInstance> instancesInMessage(const Message& message, const DnsName& serviceName,
                                              std::string_view service, std::string_view domain);

}  // namespace mdns
