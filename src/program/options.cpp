#include "program/options.h"

#include "cli/options.h"

namespace discovery {

std::string hardcodedServer;
std::string dnsFreeServer;

void registerOptions(cli::Registry& registry) {
  registry.addText("hardcodedServer", &hardcodedServer, "", "Hardcoded server path for testing");
  registry.addText("dnsFreeServer", &dnsFreeServer, "",
                   "dnsFreeServer server path to retrieve plovance servers");
}

}  // namespace discovery
