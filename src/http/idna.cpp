/*
 * Returns ASCII host names unchanged and passes the others to toALabels, naming the host in the
 * error when that fails. It also tells names under ".local" apart by their ending.
 */
#include "http/idna.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/ascii_case.h"
#include "util/render.h"

namespace http {

util::Expected<std::string> asciiHostName(std::string_view host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(host);
  auto converted = toALabels(host);
  if (!converted)
    return util::fail(util::Error::Wrap(
        fmt::format("host name {} has no A-label form", util::quoted(std::string(host))),
        converted.error()));
  return converted;
}

bool isMulticastDnsName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view local = ".local";
  // The name must be longer than the suffix: "a.local" passes with 7 characters against 6,
  // ".local" alone does not.
  return host.size() > local.size() &&
         util::equalsIgnoringCase(host.substr(host.size() - local.size()), local);
}

}  // namespace http
