// The Windows sources of the search domains: string values under
// HKEY_LOCAL_MACHINE and the DNS suffix of every network adapter.

// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <memory>
#include <vector>

#include "network/search_domains.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace network {
namespace {

// At most this many UTF-16 units of an adapter's DNS suffix are read.
constexpr size_t kSuffixLimit = 1000;

// Leave out the unicast, anycast and multicast address lists: only the
// suffix is read.
constexpr ULONG kAdapterFlags =
    GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;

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
  // Size the query; only the size written back counts, not the code.
  ULONG size = 0;
  (void)GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, nullptr, &size);
  // A system with no adapter data at all has no suffixes, but its registry
  // values still count: nothing failed.
  if (size == 0) return std::vector<std::string>();

  // 8-byte units keep the records aligned.
  std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  const ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, first, &size);
  if (rc != ERROR_SUCCESS) return util::fail(util::windowsError(rc));

  std::vector<std::string> suffixes;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next)
    suffixes.push_back(ptrToString(units(a->DnsSuffix), kSuffixLimit));
  return suffixes;
}

}  // namespace network
