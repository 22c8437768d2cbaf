/*
 * Turns raw address bytes into text; the IPv6 form joins bytes into eight groups, finds the zero
 * run to shorten, then writes the groups out.
 */
#include "mdns/address_text.h"

namespace mdns {

std::string ipv4Text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For fe80::1 the run starts at group 1 with length 6: i moves to 6, the loop's own step makes
    // it 7, and the last group follows.
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::string group;
    // Leading zeros are never produced; a zero group leaves the string empty.
    for (uint16_t v = groups[i]; v; v >>= 4) group.insert(group.begin(), hex[v & 0xF]);
    out += group.empty() ? "0" : group;
  }
  return out;
}

}  // namespace mdns
