#include "osutils/proxy.h"

#include <array>
#include <cstdint>

#include "http/client.h"

namespace osutils {
namespace {

// Decodes the UTF-8 sequence starting at s[i]; 0 when it is not valid.
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Unicode white space: the ASCII blanks and line breaks, NEL, and the
// space separators and line/paragraph separators.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    const size_t len = decodeAt(s, 0, cp);
    if (len == 0 || !isSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const size_t len = decodeAt(s, start, cp);
    if (len == 0 || start + len != s.size() || !isSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

constexpr std::array<std::string_view, 4> kSchemePrefixes = {"http=", "https=", "ftp=", "socks="};

}  // namespace

// Any fixed HTTPS URL on a public example domain does; only its form matters.
const char* const checkURL = "https://www.example.com/";

proxySource platformProxySource() { return {getProxyConfigForCurrentUser, getProxyConfigFromURL}; }

util::Expected<std::string> GetHTTPProxy() { return GetHTTPProxy(platformProxySource()); }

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
    out.push_back(cleanProxy(list.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return out;
    list.remove_prefix(semicolon + 1);
  }
}

std::string cleanProxy(std::string_view proxy) {
  const std::string_view trimmed = trimSpace(proxy);
  for (const std::string_view prefix : kSchemePrefixes)
    if (trimmed.substr(0, prefix.size()) == prefix)
      return std::string(trimmed.substr(prefix.size()));
  return std::string(trimmed);
}

}  // namespace osutils
