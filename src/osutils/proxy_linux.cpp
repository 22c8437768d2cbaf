// The current user's proxy settings on Linux: the proxy environment
// variables. A proxy auto-configuration source does not exist here yet, so
// no setting ever carries a script URL.
#include <cstdlib>

#include "osutils/proxy.h"
#include "osutils/proxy_env.h"

namespace osutils {

util::Expected<proxyConfig> getProxyConfigForCurrentUser() {
  return proxyConfigFromEnvironment([](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
}

util::Expected<std::string> getProxyConfigFromURL(const std::string&, const std::string&) {
  return util::fail(
      util::Error::New("proxy auto-configuration scripts are not supported on this platform"));
}

}  // namespace osutils
