/*
 * Answers questions about IP addresses and shell patterns held as text. The address functions
 * share one parser, which yields a family and bytes in network order; prefix tests and sorting
 * then compare bytes, not spelling. The parser does not trim, so prefix tests and lists strip
 * spaces and tabs first, while the two yes-or-no checks reject them. Pattern matching stands
 * apart, and no state outlives a call.
 */
#include "proxy_script/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace proxy_script {
namespace {

struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6
  // IPv4 fills the first four bytes and the rest stay zero, so whole arrays can be compared within
  // a family.
  std::array<uint8_t, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<IPAddress> parseAddress(std::string_view text) {
  // inet_pton wants a terminated text; no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // Zero-filled and longer than the text, so a terminator always follows the copy.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  IPAddress address;
  if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

}  // namespace

bool isIPv4Address(std::string_view text) {
  const auto address = parseAddress(text);
  return address && address->family == AF_INET;
}

bool isIPAddress(std::string_view text) { return parseAddress(text).has_value(); }

bool addressInPrefix(std::string_view addressText, std::string_view prefixText) {
  const auto address = parseAddress(trimSpacesAndTabs(addressText));
  prefixText = trimSpacesAndTabs(prefixText);
  const size_t slash = prefixText.find('/');
  const auto network = parseAddress(prefixText.substr(0, slash));
  if (!address || !network || address->family != network->family) return false;

  size_t bits = network->size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view length = prefixText.substr(slash + 1);
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
    // The number must use up the whole rest: "/", "/8x" and, for IPv4, "/33" are all refused.
    if (length.empty() || ec != std::errc() || end != length.data() + length.size() ||
        bits > network->size() * 8)
      return false;
  }
  for (size_t i = 0; i < network->size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : static_cast<unsigned>(bits);
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> take);
    if ((address->bytes[i] & mask) != (network->bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<std::string> sortAddressList(std::string_view list) {
  std::vector<std::pair<IPAddress, std::string>> addresses;
  while (true) {
    const size_t semicolon = list.find(';');
    const std::string_view item = trimSpacesAndTabs(list.substr(0, semicolon));
    const auto address = parseAddress(item);
    // An empty piece fails too, so a trailing ";" voids the whole list.
    if (!address) return std::nullopt;
    addresses.emplace_back(*address, std::string(item));
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  // Duplicates stay, and equal addresses spelled differently keep their input order.
  std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
    if (a.first.family != b.first.family) return a.first.family == AF_INET6;
    return a.first.bytes < b.first.bytes;
  });
  std::string sorted;
  for (const auto& [address, text] : addresses) {
    if (!sorted.empty()) sorted += ';';
    sorted += text;
  }
  return sorted;
}

bool shellExpressionMatches(std::string_view text, std::string_view pattern,
                            std::chrono::steady_clock::time_point deadline) {
  // Greedy matching that, on a mismatch, lets the last "*" take one more
  // character: at most text × pattern steps, with the deadline checked
  // every few thousand.
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  uint32_t steps = 0;
  while (t < text.size()) {
    // The clock is first read at step 4096, so a shorter match finishes even past the deadline.
    if (++steps % 4096 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching nothing; starT marks where its run would end.
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (starP != std::string_view::npos) {
      // For "abbc" against "a*bc", the second "b" fails against "c"; the star takes the first "b"
      // and matching resumes at t = 2, which succeeds.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing; any other leftover pattern means the text was too short.
  return p == pattern.size();
}

}  // namespace proxy_script
