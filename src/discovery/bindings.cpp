/*
 * Sets the function behind network::readRegistryValue; needed before anything calls through it.
 */
#include "discovery/bindings.h"

#include "network/search_domains.h"

namespace discovery {

void bindPlatformOperations() {
  network::readRegistryValue = network::getRegistryValue;
}

}  // namespace discovery
