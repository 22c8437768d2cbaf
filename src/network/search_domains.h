// The DNS domains under which the workstation looks for print servers:
// eight values of the system's DNS settings (read through the replaceable
// readRegistryValue a run is given) and the DNS suffix of every network
// adapter, split into single domains and gathered without duplicates.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace network {

// The set the domains are gathered in; the empty text is a valid member.
using searchDomainMap = std::map<std::string, bool>;

// Splits `text` at every "," and then at every single space, trims white
// space at both ends of each piece and adds every piece, empty ones
// included, to `domains`.
void addSearchDomains(std::string_view text, searchDomainMap& domains);

// A key path and a value name give the value's text and true, or empty text
// and false when it is missing, empty or not a string.
using RegistryValueReader =
    std::function<std::pair<std::string, bool>(const std::string& key, const std::string& value)>;

// The system's value (platform file), logging what it found or why not.
std::pair<std::string, bool> getRegistryValue(const std::string& key, const std::string& value);

// A key of the system's DNS settings, open for reading its string values.
class SettingsKey {
 public:
  virtual ~SettingsKey() = default;
  // The text of the string value `name`, or why it cannot be had.
  virtual util::Expected<std::string> readString(const std::string& name) = 0;
};
using SettingsKeyOpener =
    std::function<util::Expected<std::unique_ptr<SettingsKey>>(const std::string& key)>;

// getRegistryValue over a platform's keys: opens `key`, reads `value` and
// logs what it found, or that the key, the value or its text was missing.
std::pair<std::string, bool> readSettingsValue(const SettingsKeyOpener& openKey,
                                               const std::string& key, const std::string& value);

// A NUL-terminated UTF-16 text of the system, read up to its NUL or
// `maxLength` units, as UTF-8; empty for a null pointer.
std::string ptrToString(const char16_t* p, size_t maxLength);

// The DNS suffix of each network adapter (empty when it has none), or the
// failure of the adapter query (platform file).
util::Expected<std::vector<std::string>> getAdapterDnsSuffixes();

// The search domains from the eight values and the adapters' suffixes, in no
// particular order, the values read through `readRegistryValue`. Every
// failure is logged and leaves a shorter list; a failed adapter query
// leaves none at all.
std::vector<std::string> GetSearchDomainsFromInterfaces(
    const RegistryValueReader& readRegistryValue);

// GetSearchDomainsFromInterfaces over the given sources.
std::vector<std::string> gatherSearchDomains(
    const RegistryValueReader& readValue,
    const std::function<util::Expected<std::vector<std::string>>()>& adapterSuffixes);

// The key paths and value names read, in order.
inline constexpr std::string_view kTcpipParametersKey =
    "SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters";
inline constexpr std::string_view kDnsClientPolicyKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr std::string_view kSearchDomainValueNames[] = {"SearchList", "Domain", "NV Domain",
                                                               "DhcpDomain"};

}  // namespace network
