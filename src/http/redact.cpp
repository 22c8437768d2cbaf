// A proxy address can carry the user's proxy password, and the texts that
// name one reach the log: the address itself, an error about it, a parse
// error that quotes it whole. Those texts may not parse as a URL at all (a
// bad port, an "@" in the password, no host), so the password is found by
// the shape of the text alone: after each "://" the authority runs to the
// first "/", "?" or "#"; the user information ends at the authority's last
// "@" and the password starts after its first ":".
#include <algorithm>
#include <string>
#include <string_view>

#include "http/client.h"

namespace http {

std::string redactProxyAddress(std::string_view text) {
  static constexpr std::string_view kMask = "xxxxx";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[0, copied) is in `out`
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    // The authority ends before the "/" of any later "://", so the passwords
    // are met in text order.
    const size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kMask);
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace http
