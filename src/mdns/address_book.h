// The addresses heard from the link for host names, which answer the HTTP
// client's lookups of ".local" names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netif/ip_address.h"
#include "util/fair_lru_map.h"

namespace mdns {

inline constexpr size_t kMaxHostsKnown = 1024;  // names whose addresses are kept
inline constexpr size_t kMaxAddressesPerHost = 8;

// The addresses heard for host names, by the name's key. It keeps at most
// kMaxHostsKnown names, kMaxAddressesPerHost addresses each (expired ones
// make room), and makes room for names by forgetting the least recently
// heard name of the host that answered for the most names: one host's flood
// of made-up names pushes out only its own.
//
// A record with the cache-flush bit says it holds every address of its
// type for the name (RFC 6762, section 10.2): the name's other addresses of
// that family heard more than a second before it expire a second later, so
// a host whose address changed is not reached at its old one, while the
// records of one announcement, which may come in several datagrams, stay.
class AddressBook {
 public:
  // `address` for `key`, heard from `source` at `now`, valid `ttl` seconds;
  // `cacheFlush` when its record had the cache-flush bit.
  void add(const std::string& key, const std::string& source, const netif::IpAddress& address,
           uint32_t ttl, std::chrono::steady_clock::time_point now, bool cacheFlush = false);
  // A goodbye: `address` of `key` is no longer valid.
  void remove(const std::string& key, const netif::IpAddress& address);
  // The addresses of `key` still valid at `now`.
  std::vector<netif::IpAddress> get(const std::string& key,
                                    std::chrono::steady_clock::time_point now) const;

 private:
  struct Heard {
    netif::IpAddress address;  // a link-local IPv6 one with the interface it was heard on
    std::chrono::steady_clock::time_point heardAt;
    std::chrono::steady_clock::time_point expires;
  };
  util::FairLruMap<std::vector<Heard>> hosts_{kMaxHostsKnown};
};

}  // namespace mdns
