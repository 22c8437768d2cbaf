/*
 * Keeps, for each name key, a list of addresses with the time each was heard and the time it
 * expires. Adding drops that name's expired entries, shortens the life of those a flush replaces,
 * then refreshes or appends; reading only filters by expiry. There is no lock here, so callers
 * must serialize access.
 */
#include "mdns/address_book.h"

#include <algorithm>

namespace mdns {
namespace {

// How long after a cache-flush record the older addresses it replaces
// stay, and how recent an address must be to be kept as part of the same
// announcement (RFC 6762, section 10.2).
constexpr auto kFlushGrace = std::chrono::seconds(1);

}  // namespace

void AddressBook::add(const std::string& key, const std::string& source,
                      const netif::IpAddress& address, uint32_t ttl,
                      std::chrono::steady_clock::time_point now, bool cacheFlush) {
  auto* addresses = hosts_.use(key);
  if (addresses == nullptr) {
    hosts_.add(key, source, {});
    addresses = hosts_.use(key);
    if (addresses == nullptr) return;
  }
  std::erase_if(*addresses, [&](const Heard& h) { return h.expires <= now; });
  if (cacheFlush) {
    for (auto& heard : *addresses) {
      // A flush at 10 s cuts an address heard at 2 s from an expiry of 122 s to 11 s; one heard at
      // 9.5 s keeps its expiry. The minimum keeps an earlier expiry from being pushed back.
      if (heard.address.family == address.family && heard.heardAt + kFlushGrace < now &&
          heard.address != address)
        heard.expires = std::min(heard.expires, now + kFlushGrace);
    }
  }
  const auto expires = now + std::chrono::seconds(ttl);
  for (auto& heard : *addresses) {
    if (heard.address == address) {
      heard.heardAt = now;
      heard.expires = expires;
      return;
    }
  }
  // A full list turns a new address away, while the loop above still refreshes those already held.
  if (addresses->size() < kMaxAddressesPerHost) addresses->push_back(Heard{address, now, expires});
}

void AddressBook::remove(const std::string& key, const netif::IpAddress& address) {
  auto* addresses = hosts_.use(key);
  if (addresses == nullptr) return;
  std::erase_if(*addresses, [&](const Heard& h) { return h.address == address; });
}

std::vector<netif::IpAddress> AddressBook::get(const std::string& key,
                                               std::chrono::steady_clock::time_point now) const {
  std::vector<netif::IpAddress> out;
  const auto* addresses = hosts_.peek(key);
  if (addresses == nullptr) return out;
  for (const auto& heard : *addresses) {
    if (heard.expires > now) out.push_back(heard.address);
  }
  return out;
}

}  // namespace mdns
