// The platform's settings as the proxy choice's source. Apart from
// proxy.cpp, so that the choice builds alone (the fuzz targets link it
// without any platform layer).
#include <utility>

#include "osutils/proxy.h"

namespace osutils {

proxySource platformProxySource(scriptAlert alert, http::MulticastDnsLookup localNames) {
  return {getProxyConfigForCurrentUser,
          [alert = std::move(alert), localNames = std::move(localNames)](
              const std::string& autoConfigURL, const std::string& check) {
            return getProxyConfigFromURL(autoConfigURL, check, alert, localNames);
          }};
}

util::Expected<std::string> GetHTTPProxy(const scriptAlert& alert,
                                         const http::MulticastDnsLookup& localNames) {
  return GetHTTPProxy(platformProxySource(alert, localNames));
}

}  // namespace osutils
