/*
 * Points the replaceable registry reader and the two HTTP client factories at their real functions
 * by plain assignment.
 */
#include "program/bindings.h"

#include "client_factory/client_factory.h"
#include "network/search_domains.h"

namespace discovery {

void bindPlatformOperations() {
  network::readRegistryValue = network::getRegistryValue;
  httpClientWithoutProxy = getHTTPClientWithoutProxy;
  httpClientWithProxy = [] { return getHTTPClientWithProxy(); };
}

}  // namespace discovery
