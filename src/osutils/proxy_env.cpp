/*
 * Turns proxy environment variables into a list separated by semicolons. The order of the table
 * decides the result for a reader that takes the first entry: https_proxy comes before http_proxy,
 * and all_proxy last.
 */
#include "osutils/proxy_env.h"

#include <string_view>

#include "util/ascii_case.h"

namespace osutils {
namespace {

// A lower-case variable set to empty text counts as unset, so the upper-case one is read.
std::string firstSet(const environmentLookup& lookup, const char* lower, const char* upper) {
  std::string value = lookup(lower);
  return value.empty() ? lookup(upper) : value;
}

}  // namespace

std::string proxyListEntry(std::string_view value, std::string_view slot) {
  std::string prefix(slot);
  if (const size_t sep = value.find("://"); sep != std::string_view::npos) {
    std::string scheme = util::toLowerAscii(value.substr(0, sep));
    value.remove_prefix(sep + 3);
    // The list form knows one kind of SOCKS proxy.
    if (scheme.rfind("socks", 0) == 0) scheme = "socks";
    if (scheme != "http") prefix = scheme + "=";
  }
  // "host:port/" is how these values are often written; the list form has no path.
  if (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return prefix + std::string(value);
}

proxyConfig proxyConfigFromEnvironment(const environmentLookup& lookup) {
  proxyConfig config;
  const struct {
    const char* lower;
    const char* upper;
    const char* slot;
  } variables[] = {
      {"https_proxy", "HTTPS_PROXY", "https="},
      {"http_proxy", "HTTP_PROXY", "http="},
      {"all_proxy", "ALL_PROXY", ""},
  };
  for (const auto& v : variables) {
    const std::string value = firstSet(lookup, v.lower, v.upper);
    if (value.empty()) continue;
    if (!config.proxy.empty()) config.proxy += ";";
    config.proxy += proxyListEntry(value, v.slot);
  }
  config.proxyBypass = firstSet(lookup, "no_proxy", "NO_PROXY");
  return config;
}

}  // namespace osutils
