/*
 * Keeps one entry per delivered instance, empty until rememberPtr fills it, which it does only for
 * a key deliver has added, and builds known answers from the filled ones.
 */
#include "mdns/delivered_instances.h"

namespace mdns {

bool DeliveredInstances::deliver(const std::string& key, const std::string& source) {
  if (delivered_.use(key) != nullptr) return false;
  delivered_.add(key, source, std::nullopt);
  return true;
}

void DeliveredInstances::rememberPtr(const std::string& key, HeardPtr ptr) {
  if (auto* heard = delivered_.use(key)) *heard = std::move(ptr);
}

std::vector<KnownAnswer> DeliveredInstances::knownAnswers(const DnsName& serviceName,
                                                          Clock::time_point now) const {
  std::vector<KnownAnswer> out;
  // encodeQuery stops at the first record that does not fit, so the least recently heard are cut.
  delivered_.forEachRecentFirst([&](const std::string&, const std::optional<HeardPtr>& ptr) {
    if (!ptr) return;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - ptr->heardAt);
    // Signed, so an expired record goes negative instead of wrapping.
    const auto left = static_cast<int64_t>(ptr->ttl) - age.count();
    // With a ttl of 75, 38 left passes (76 > 75), 37 does not.
    if (left * 2 <= static_cast<int64_t>(ptr->ttl)) return;
    out.push_back(KnownAnswer{serviceName, ptr->instance, static_cast<uint32_t>(left)});
  });
  return out;
}

}  // namespace mdns
