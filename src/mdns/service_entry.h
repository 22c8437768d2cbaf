// What the browser delivers: one service instance as the message that
// completed it described it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/queue.h"

namespace mdns {

struct ServiceEntry {
  std::string name;     // instance name: the full name without the service name
  std::string service;  // service type, "_vantrels._tcp"
  std::string domain;   // "local"
  std::string host;     // target of the SRV record, final dot kept; empty when unknown
  uint16_t port = 0;    // 0 when unknown
  std::vector<std::string> text;
  uint32_t ttl = 0;
  std::optional<std::array<uint8_t, 4>> addrV4;
  std::optional<std::array<uint8_t, 16>> addrV6;
  // The address of the host that sent the message: whoever announced it.
  // Not part of the entry's printed forms.
  std::string source;
};

using EntryQueue = util::Queue<ServiceEntry>;

}  // namespace mdns
