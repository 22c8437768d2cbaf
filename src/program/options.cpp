/*
 * Hands the registry the address of each field, so parsed values land in the caller's own object,
 * not a copy.
 */
#include "program/options.h"

#include "cli/options.h"

namespace discovery {

void registerOptions(cli::Registry& registry, DiscoveryOptions& options) {
  registry.addText("hardcodedServer", &options.hardcodedServer, "",
                   "Hardcoded server path for testing");
  registry.addText("dnsFreeServer", &options.dnsFreeServer, "",
                   "dnsFreeServer server path to retrieve plovance servers");
}

}  // namespace discovery
