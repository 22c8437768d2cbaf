// The options of discovery, registered before the command line is parsed.
#pragma once

#include <string>

namespace cli {
class Registry;
}

namespace discovery {

extern std::string hardcodedServer;  // "hardcodedServer": ask only this server
extern std::string dnsFreeServer;    // "dnsFreeServer": the known-server list's server

// Registers "hardcodedServer" and "dnsFreeServer".
void registerOptions(cli::Registry& registry);

}  // namespace discovery
