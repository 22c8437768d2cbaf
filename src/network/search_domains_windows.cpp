// The Windows sources of the search domains: string values under
// HKEY_LOCAL_MACHINE and the DNS suffix of every network adapter (netif's
// interface list).

#include <windows.h>

#include <memory>
#include <vector>

#include "netif/interfaces.h"
#include "network/search_domains.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace network {
namespace {

// wchar_t is a UTF-16 unit on Windows.
const char16_t* units(const wchar_t* p) { return reinterpret_cast<const char16_t*>(p); }

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// A REG_SZ or REG_EXPAND_SZ value, unexpanded, up to its first NUL.
util::Expected<std::string> readStringValue(HKEY key, const std::wstring& name) {
  std::vector<wchar_t> data(64);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return util::fail(util::windowsError(static_cast<uint32_t>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return util::fail(util::Error::New("unexpected key value type"));
    return ptrToString(units(data.data()), size / sizeof(wchar_t));
  }
}

// A key under HKEY_LOCAL_MACHINE, opened afresh for each value and closed
// with the object.
class RegistryKey final : public SettingsKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { RegCloseKey(key_); }
  util::Expected<std::string> readString(const std::string& name) override {
    auto valueName = util::utf8ToUtf16(name);
    if (!valueName) return util::fail(valueName.error());
    return readStringValue(key_, wide(*valueName));
  }

 private:
  HKEY key_;
};

util::Expected<std::unique_ptr<SettingsKey>> openRegistryKey(const std::string& key) {
  auto keyName = util::utf8ToUtf16(key);
  if (!keyName) return util::fail(keyName.error());
  HKEY handle = nullptr;
  const LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(*keyName).c_str(), 0, KEY_QUERY_VALUE, &handle);
  if (rc != ERROR_SUCCESS) return util::fail(util::windowsError(static_cast<uint32_t>(rc)));
  return std::unique_ptr<SettingsKey>(std::make_unique<RegistryKey>(handle));
}

}  // namespace

std::pair<std::string, bool> getRegistryValue(const std::string& key, const std::string& value) {
  return readSettingsValue(openRegistryKey, key, value);
}

util::Expected<std::vector<std::string>> getAdapterDnsSuffixes() {
  auto interfaces = netif::listInterfaces();
  if (!interfaces) return util::fail(interfaces.error());
  std::vector<std::string> suffixes;
  for (const auto& iface : *interfaces) suffixes.push_back(iface.dnsSuffix);
  return suffixes;
}

}  // namespace network
