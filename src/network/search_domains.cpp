/*
 * Builds the list of search domains from settings values and adapter suffixes. gatherSearchDomains
 * drives it: it asks the given reader for each value, has addSearchDomains split what was found
 * into the keys of one map, does the same with the suffixes, and returns the keys.
 * readSettingsValue is the reading step for a platform file, which supplies the function that
 * opens a key.
 */
#include "network/search_domains.h"

#include "util/lazy.h"
#include "util/render.h"
#include "util/utf16.h"
#include "util/utf8.h"
#include "zklog/zklog.h"

namespace network {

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
      // "a.example, b.example" gives "a.example", "" and "b.example", since the blank after the
      // comma is a separator of its own. Only the key matters; a repeated domain lands on the same
      // entry.
      domains[std::string(util::trimUnicodeSpace(part))] = true;
      if (blank == piece.npos) break;
      from = blank + 1;
    }
    if (comma == text.npos) break;
    start = comma + 1;
  }
}

std::pair<std::string, bool> readSettingsValue(const SettingsKeyOpener& openKey,
                                               const std::string& key, const std::string& value) {
  auto opened = openKey(key);
  if (!opened) {
    zklog::Supportf("failed to lookup registry key {}, error : {}", key, opened.error());
    return {"", false};
  }
  auto text = (*opened)->readString(value);
  if (!text) {
    zklog::Supportf("failed to get {}/{}. error: {}", key, value, text.error());
    return {"", false};
  }
  // Empty text counts as not found, so gatherSearchDomains never splits it into an empty domain.
  if (text->empty()) {
    zklog::Supportf("got empty value at {}/{}.", key, value);
    return {"", false};
  }
  zklog::Supportf("found {}/{}= {}", key, value, *text);
  return {*text, true};
}

std::string ptrToString(const char16_t* p, size_t maxLength) {
  if (p == nullptr) return {};
  // The limit is tested before the unit is read, so p[maxLength] is never touched.
  size_t n = 0;
  while (n < maxLength && p[n] != 0) ++n;
  return util::utf16ToUtf8(std::u16string_view(p, n));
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
    // Splitting an empty suffix would add the empty domain, so an adapter without one is skipped.
    if (!suffix.empty()) addSearchDomains(suffix, domains);
  }

  std::vector<std::string> searchDomains;
  searchDomains.reserve(domains.size());
  // The map hands out its keys sorted, so an empty domain, if one was gathered, comes first.
  for (const auto& entry : domains) searchDomains.push_back(entry.first);
  zklog::Devf("found search domains :{}",
              util::lazy([&] { return util::sourceList(searchDomains); }));
  return searchDomains;
}

std::vector<std::string> GetSearchDomainsFromInterfaces(
    const RegistryValueReader& readRegistryValue) {
  return gatherSearchDomains(readRegistryValue, getAdapterDnsSuffixes);
}

}  // namespace network
