#include "network/search_domains.h"

#include "util/render.h"
#include "zklog/zklog.h"

namespace network {

RegistryValueReader readRegistryValue;

namespace {

// The length of the white-space character that starts at s[i], or 0: the
// ASCII blanks and the Unicode ones (NEL, no-break space, the Zs, line and
// paragraph separators).
size_t spaceLengthAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  const unsigned c = (unsigned{b} << 16) | (unsigned{byte(i + 1)} << 8) | byte(i + 2);
  const bool space = c == 0xE19A80                        // U+1680
                     || (c >= 0xE28080 && c <= 0xE2808A)  // U+2000..U+200A
                     || c == 0xE280A8 || c == 0xE280A9    // U+2028, U+2029
                     || c == 0xE280AF || c == 0xE2819F    // U+202F, U+205F
                     || c == 0xE38080;                    // U+3000
  return space ? 3 : 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t n;
  while (!s.empty() && (n = spaceLengthAt(s, 0)) > 0) s.remove_prefix(n);
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    n = spaceLengthAt(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

void addSearchDomains(std::string_view text, searchDomainMap& domains) {
  // Each separator counts alone: two in a row, or one at either end, give an
  // empty piece, and the empty text is kept like any other domain.
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == text.npos ? text.npos : comma - start);
    size_t from = 0;
    while (true) {
      const size_t blank = piece.find(' ', from);
      const std::string_view part =
          piece.substr(from, blank == piece.npos ? piece.npos : blank - from);
      domains[std::string(trimSpace(part))] = true;
      if (blank == piece.npos) break;
      from = blank + 1;
    }
    if (comma == text.npos) break;
    start = comma + 1;
  }
}

std::vector<std::string> gatherSearchDomains(
    const RegistryValueReader& readValue,
    const std::function<util::Expected<std::vector<std::string>>()>& adapterSuffixes) {
  searchDomainMap domains;
  // The eight values: each name under each key, keys in order.
  for (const std::string_view key : {kTcpipParametersKey, kDnsClientPolicyKey}) {
    for (const std::string_view name : kSearchDomainValueNames) {
      auto [text, found] = readValue(std::string(key), std::string(name));
      if (found) addSearchDomains(text, domains);
    }
  }

  // A failed adapter query drops the values read above as well.
  auto suffixes = adapterSuffixes();
  if (!suffixes) {
    zklog::Errorf("failed to get search domains, err: {}", suffixes.error());
    return {};
  }
  for (const auto& suffix : *suffixes) {
    if (!suffix.empty()) addSearchDomains(suffix, domains);
  }

  std::vector<std::string> searchDomains;
  searchDomains.reserve(domains.size());
  for (const auto& entry : domains) searchDomains.push_back(entry.first);
  zklog::Devf("found search domains :{}", util::sourceList(searchDomains));
  return searchDomains;
}

std::vector<std::string> GetSearchDomainsFromInterfaces() {
  return gatherSearchDomains(readRegistryValue, getAdapterDnsSuffixes);
}

}  // namespace network
