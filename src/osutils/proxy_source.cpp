// The platform's settings as the proxy choice's source. Apart from
// proxy.cpp, so that the choice builds alone (the fuzz targets link it
// without any platform layer).
#include <utility>

#include "osutils/proxy.h"

namespace osutils {

proxySource platformProxySource(scriptAlert alert) {
  return {getProxyConfigForCurrentUser,
          [alert = std::move(alert)](const std::string& autoConfigURL, const std::string& check) {
            return getProxyConfigFromURL(autoConfigURL, check, alert);
          }};
}

util::Expected<std::string> GetHTTPProxy(const scriptAlert& alert) {
  return GetHTTPProxy(platformProxySource(alert));
}

}  // namespace osutils
