#include "discovery/http_client.h"

#include <chrono>
#include <string>

#include "osutils/proxy.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {

std::function<ClientPtr()> httpClientWithoutProxy;
std::function<std::pair<ClientPtr, bool>()> httpClientWithProxy;

namespace {

// Both kinds of client: one 30-second limit per request, ten redirects.
http::ClientSettings clientSettings() {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  settings.maxRedirects = 10;
  return settings;
}

// The proxy address as it may be logged: a password in it shows as "xxxxx".
std::string redactedProxy(const std::string& address, const http::Url& url) {
  const size_t colon = url.userinfo.find(':');
  if (colon == std::string::npos) return address;
  const size_t start = address.find("://") + 3;
  return address.substr(0, start + colon + 1) + "xxxxx" +
         address.substr(start + url.userinfo.size());
}

}  // namespace

ClientPtr getHTTPClientWithoutProxy() { return http::makeClient(clientSettings()); }

std::pair<ClientPtr, bool> getHTTPClientWithProxy() {
  return getHTTPClientWithProxy([] {
    // What a proxy auto-configuration script says through alert(), quoted:
    // the text comes from the network.
    return osutils::GetHTTPProxy([](std::string_view message) {
      zklog::Devf("proxy auto-configuration script alert: {}", util::quoted(message));
    });
  });
}

std::pair<ClientPtr, bool> getHTTPClientWithProxy(
    const std::function<util::Expected<std::string>()>& detectProxy) {
  const auto proxy = detectProxy();
  if (!proxy) {
    zklog::Errorf("Failed to detect windows proxy settings {}", proxy.error());
    return {nullptr, false};
  }
  if (proxy->empty()) {
    zklog::Supportf("No windows proxy is set");
    return {nullptr, false};
  }

  // The prefix goes on whatever the text holds: a text that already has a
  // scheme makes an address that does not parse, and so no proxied client.
  const std::string address = "http://" + *proxy;
  const auto url = http::parseUrl(address);
  if (!url) {
    zklog::Errorf("Failed to detect windows proxy settings {}", url.error());
    return {nullptr, false};
  }
  zklog::Devf("detected proxy settings {}, will use proxy",
              util::quoted(redactedProxy(address, *url)));

  http::ClientSettings settings = clientSettings();
  settings.proxy = address;
  return {http::makeClient(settings), true};
}

}  // namespace discovery
