// Addresses heard from the link, as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mdns {

// Dotted decimal form.
std::string ipv4Text(const std::array<uint8_t, 4>& address);
// Shortest standard form: lower-case hex, the longest run of zero groups as "::".
std::string ipv6Text(const std::array<uint8_t, 16>& address);

}  // namespace mdns
