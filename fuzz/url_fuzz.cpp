// Feeds arbitrary text to the URL parser, the response-head reading, the
// redirect resolution and the proxy-list reading, all of which see outside
// input (server URLs and heads from a server's answer, the user's proxy
// settings). Besides the sanitizers' checks it asserts their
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

  // The same bytes as a response head, and as a redirect target.
  http::Response response;
  if (http::parseHead(text, response)) {
    if (response.protocol.rfind("HTTP/", 0) != 0 || response.statusCode < 0 ||
        response.statusCode > 999 || response.status.size() < 3)
      std::abort();
  }
  static const http::Url base = *http::parseUrl("https://printers.example:9164/dir/page?q=1");
  if (const auto next = http::resolveReference(base, std::string(text))) {
    const auto target = http::parseUrl(*next);
    if (!target || target->scheme.empty()) std::abort();
  }

  const auto entries = osutils::parseProxyList(text);
  if (entries.size() != static_cast<size_t>(std::count(text.begin(), text.end(), ';')) + 1)
    std::abort();
  const std::string_view firstPiece = text.substr(0, text.find(';'));
  if (entries.front() != osutils::cleanProxy(firstPiece)) std::abort();
  return 0;
}
