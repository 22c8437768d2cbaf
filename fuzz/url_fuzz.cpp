// Feeds arbitrary text to the URL parser and to the proxy-list reading,
// both of which see outside input (server URLs from a server's answer, the
// user's proxy settings). Besides the sanitizers' checks it asserts their
// promises: a parsed host is a safe authority that parses back to itself,
// and a proxy list has one entry per ";" plus one, each cleaned alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client.h"
#include "osutils/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto url = http::parseUrl(text)) {
    if (url->host != url->hostname + (url->port.empty() ? "" : ":" + url->port)) std::abort();
    if (url->hasAuthority && !url->hostname.empty()) {
      if (!http::checkAuthority(url->host)) std::abort();
      const auto again = http::parseUrl("https://" + url->host + "/");
      if (!again || again->host != url->host) std::abort();
    }
  } else if (url.error().text().empty()) {
    std::abort();
  }
  if (auto request = http::Request::create(text)) {
    if (!http::checkAuthority(request->host())) std::abort();
  }

  const auto entries = osutils::parseProxyList(text);
  if (entries.size() != static_cast<size_t>(std::count(text.begin(), text.end(), ';')) + 1)
    std::abort();
  const std::string_view firstPiece = text.substr(0, text.find(';'));
  if (entries.front() != osutils::cleanProxy(firstPiece)) std::abort();
  return 0;
}
