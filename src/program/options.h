// The options of discovery, registered before the command line is parsed.
#pragma once

#include "program/environment.h"

namespace cli {
class Registry;
}

namespace discovery {

// Registers "hardcodedServer" and "dnsFreeServer", parsed into `options`,
// which must outlive the parse.
void registerOptions(cli::Registry& registry, DiscoveryOptions& options);

}  // namespace discovery
