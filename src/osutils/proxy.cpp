/*
 * Picks one proxy from the user's settings. GetHTTPProxy takes the first entry of the list that
 * getHTTPProxies returns; that list is the static text or, when it is empty, the answer of the
 * auto-configuration script, and both go through parseProxyList and cleanProxy. With neither set
 * the list is empty and the result is empty text, not an error.
 */
#include "osutils/proxy.h"

#include <array>
#include <cstdint>

#include "http/url.h"
#include "util/utf8.h"

namespace osutils {
namespace {

constexpr std::array<std::string_view, 4> kSchemePrefixes = {"http=", "https=", "ftp=", "socks="};

}  // namespace

// Any fixed HTTPS URL on a public example domain does; only its form matters.
const char* const checkURL = "https://www.example.com/";

util::Expected<std::string> GetHTTPProxy(const proxySource& source) {
  auto proxies = getHTTPProxies(source);
  if (!proxies) return util::fail(proxies.error());
  if (proxies->empty()) return std::string();
  return proxies->front();
}

util::Expected<std::vector<std::string>> getHTTPProxies(const proxySource& source) {
  auto config = source.getProxyConfigForCurrentUser();
  if (!config) return util::fail(config.error());
  // The static list wins: the script is not even fetched then.
  if (!config->proxy.empty()) return parseProxyList(config->proxy);
  if (config->autoConfigUrl.empty()) return std::vector<std::string>();

  if (auto parsed = http::parseUrl(checkURL); !parsed)
    return util::fail(util::Error::Wrap("The supplied check URL is invalid", parsed.error()));
  auto list = source.getProxyConfigFromURL(config->autoConfigUrl, checkURL);
  if (!list) return util::fail(list.error());
  return parseProxyList(*list);
}

std::vector<std::string> parseProxyList(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    const size_t semicolon = list.find(';');
    // Without a semicolon, npos makes substr take the rest: `a;;b` gives `a`, an empty entry and
    // `b`.
    out.push_back(cleanProxy(list.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return out;
    list.remove_prefix(semicolon + 1);
  }
}

std::string cleanProxy(std::string_view proxy) {
  const std::string_view trimmed = util::trimUnicodeSpace(proxy);
  // Returns at the first match, so one prefix goes: `http=https=h:1` gives `https=h:1`.
  for (const std::string_view prefix : kSchemePrefixes)
    if (trimmed.substr(0, prefix.size()) == prefix)
      return std::string(trimmed.substr(prefix.size()));
  return std::string(trimmed);
}

}  // namespace osutils
