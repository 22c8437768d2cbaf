#include "client_factory/client_factory.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "http/redact.h"
#include "http/url.h"
#include "osutils/proxy.h"
#include "util/lazy.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {

namespace {

// Both kinds of client: one 30-second limit per request, ten redirects.
http::ClientSettings clientSettings(const http::MulticastDnsLookup& localNames) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  settings.maxRedirects = 10;
  settings.localNames = localNames;
  return settings;
}

// Why the proxy address does not parse, told without its password. The
// parser's reason can quote a piece of the address, and where the password
// holds a "/", "?" or "#" that piece is part of it; so the reason comes from
// the address with its password masked, which fails the same way unless the
// password itself was what could not be read.
util::Error proxyAddressError(const std::string& address) {
  const std::string shown = http::redactProxyAddress(address);
  if (auto masked = http::parseUrl(shown); !masked) return masked.error();
  return util::Error::New(fmt::format("parse {}: invalid proxy password", util::quoted(shown)));
}

}  // namespace

ClientPtr getHTTPClientWithoutProxy(const http::MulticastDnsLookup& localNames) {
  return http::makeClient(clientSettings(localNames));
}

std::pair<ClientPtr, bool> getHTTPClientWithProxy(const http::MulticastDnsLookup& localNames) {
  return getHTTPClientWithProxy(
      [&localNames] {
        // What a proxy auto-configuration script says through alert(), quoted:
        // the text comes from the network.
        return osutils::GetHTTPProxy(
            [](std::string_view message) {
              zklog::Devf("proxy auto-configuration script alert: {}", util::quoted(message));
            },
            localNames);
      },
      localNames);
}

std::pair<ClientPtr, bool> getHTTPClientWithProxy(
    const std::function<util::Expected<std::string>()>& detectProxy,
    const http::MulticastDnsLookup& localNames) {
  const auto proxy = detectProxy();
  if (!proxy) {
    zklog::Errorf("Failed to detect windows proxy settings {}",
                  http::redactProxyAddress(proxy.error().text()));
    return {nullptr, false};
  }
  if (proxy->empty()) {
    zklog::Supportf("No windows proxy is set");
    return {nullptr, false};
  }

  // The prefix goes on whatever the text holds: a text that already has a
  // scheme makes an address that does not parse, and so no proxied client.
  // Every text naming the address shows its password as "xxxxx", the parse
  // error (which quotes the address) included.
  const std::string address = "http://" + *proxy;
  const auto url = http::parseUrl(address);
  if (!url) {
    zklog::Errorf("Failed to detect windows proxy settings {}", proxyAddressError(address));
    return {nullptr, false};
  }
  zklog::Devf("detected proxy settings {}, will use proxy",
              util::lazy([&] { return util::quoted(http::redactProxyAddress(address)); }));

  http::ClientSettings settings = clientSettings(localNames);
  settings.proxy = address;
  return {http::makeClient(settings), true};
}

}  // namespace discovery
