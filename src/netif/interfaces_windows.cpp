// The interfaces on Windows: the adapters of GetAdaptersAddresses with
// their unicast addresses and DNS suffixes.

// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <string_view>
#include <vector>

#include "netif/address_bytes.h"
#include "netif/interfaces.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace netif {
namespace {

// At most this many UTF-16 units of an adapter's DNS suffix are read.
constexpr size_t kSuffixLimit = 1000;

// The mask of a prefix length, as many bytes as the address has.
std::vector<uint8_t> prefixMask(size_t bytes, unsigned prefixLength) {
  std::vector<uint8_t> mask(bytes, 0);
  for (size_t i = 0; i < bytes && prefixLength > 0; ++i) {
    const unsigned bits = prefixLength >= 8 ? 8 : prefixLength;
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
    prefixLength -= bits;
  }
  return mask;
}

// A NUL-terminated text of the system, up to its NUL or kSuffixLimit units.
std::string boundedText(const wchar_t* text) {
  if (text == nullptr) return "";
  const auto* units = reinterpret_cast<const char16_t*>(text);
  size_t length = 0;
  while (length < kSuffixLimit && units[length] != 0) ++length;
  return util::utf16ToUtf8(std::u16string_view(units, length));
}

// The adapter records, in 8-byte units that keep them aligned. The list can
// grow between the sizing and the query: ask again then.
util::Expected<std::vector<uint64_t>> queryAdapters() {
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15000;
  std::vector<uint64_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<uint64_t>();
  if (rc != ERROR_SUCCESS)
    return util::fail(util::Error::Wrap("GetAdaptersAddresses", util::windowsError(rc)));
  return buffer;
}

}  // namespace

util::Expected<std::vector<Interface>> listInterfaces() {
  auto buffer = queryAdapters();
  if (!buffer) return util::fail(buffer.error());
  std::vector<Interface> interfaces;
  if (buffer->empty()) return interfaces;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer->data()); a != nullptr;
       a = a->Next) {
    Interface iface;
    iface.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (a->FriendlyName != nullptr) iface.name = boundedText(a->FriendlyName);
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.dnsSuffix = boundedText(a->DnsSuffix);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      Address address;
      address.ip = addressBytes(u->Address.lpSockaddr);
      if (address.ip.empty()) continue;
      address.mask = prefixMask(address.ip.size(), u->OnLinkPrefixLength);
      iface.addresses.push_back(std::move(address));
    }
    interfaces.push_back(std::move(iface));
  }
  return interfaces;
}

}  // namespace netif
