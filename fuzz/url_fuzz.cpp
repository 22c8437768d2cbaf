// Feeds arbitrary text to the URL parser, the response-head reading, the
// redirect resolution and the proxy-list reading, all of which see outside
// input (server URLs and heads from a server's answer, the user's proxy
// settings, a proxy script's answer). Besides the sanitizers' checks it
// asserts their promises: a parsed host is a safe authority that parses back
// to itself, a proxy list has one entry per ";" plus one, each cleaned
// alone, and a script's answer gives only clean entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "osutils/proxy.h"
#include "proxy_script/answer.h"

namespace {

std::vector<std::string_view> parseListPieces(std::string_view list) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t semicolon = list.find(';');
    pieces.push_back(list.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return pieces;
    list.remove_prefix(semicolon + 1);
  }
}

}  // namespace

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

  // The same bytes as a proxy auto-configuration script's answer: its list
  // has no more entries than the answer, and each is empty, host:port or
  // socks=host:port with nothing that could change the proxy URL made of it.
  const std::string list = proxy_script::proxyListFromAnswer(text);
  const auto listed = osutils::parseProxyList(list);
  if (listed.size() > entries.size()) std::abort();
  for (std::string_view entry : parseListPieces(list)) {
    if (entry.substr(0, 6) == "socks=") entry.remove_prefix(6);
    if (entry.find_first_of(" \t\r\n/@?#\\=;") != std::string_view::npos) std::abort();
    for (const char c : entry)
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
        std::abort();
  }
  return 0;
}
