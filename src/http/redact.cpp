// A proxy address can carry the user's proxy password, and the texts that
// name one reach the log: the address itself, an error about it, a parse
// error that quotes it whole. Those texts may not parse as a URL at all (a
// bad port, an "@" in the password, no host), so the password is found by
// the shape of the text alone. After each "://" the user information ends at
// the last "@" before the next "://" or the closing quote of a quoted text;
// the password starts after its first ":". A password may hold "/", "?" or
// "#" (a URL parser would end the authority there), so an "@" behind them
// still counts: masking a path that holds an "@" is the price of never
// showing such a password.
#include "http/redact.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace http {

std::string redactProxyAddress(std::string_view text) {
  static constexpr std::string_view kMask = "xxxxx";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[0, copied) is in `out`
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    if (start < copied) continue;
    // Where this address's text ends at the latest.
    size_t end = std::min(text.find("://", start), text.size());
    for (size_t quote = text.find('"', start); quote < end; quote = text.find('"', quote + 1)) {
      if (text[quote - 1] != '\\') {
        end = quote;
        break;
      }
    }
    const std::string_view rest = text.substr(start, end - start);
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kMask);
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace http
