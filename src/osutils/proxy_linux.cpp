// The current user's proxy settings on Linux: the proxy environment
// variables when one is set, otherwise the desktop session's settings
// (desktop_proxy.h). A proxy auto-configuration script named there is
// fetched once per run and run in its worker process (pac_script.h).
#include <cstdlib>

#include "http/client.h"
#include "http/lookup.h"
#include "http/url.h"
#include "osutils/desktop_proxy.h"
#include "osutils/pac_script.h"
#include "osutils/proxy.h"
#include "proxy_script/answer.h"

namespace osutils {

util::Expected<proxyConfig> getProxyConfigForCurrentUser() {
  return proxyConfigForSession([](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
}

util::Expected<std::string> getProxyConfigFromURL(const std::string& autoConfigURL,
                                                  const std::string& checkURL,
                                                  const scriptAlert& alert,
                                                  const http::MulticastDnsLookup& localNames) {
  const auto check = http::parseUrl(checkURL);
  if (!check) return util::fail(check.error());
  auto answer =
      proxyScriptFor(autoConfigURL)->findProxyForURL(checkURL, check->hostname, alert, localNames);
  if (!answer) return util::fail(answer.error());
  return proxy_script::proxyListFromAnswer(*answer);
}

}  // namespace osutils
