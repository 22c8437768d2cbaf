// The printer record and the printer list: what a server's list decodes to,
// what the discovery tasks hand on and what the output file is written from.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace discovery {

// One printer as a server publishes it.
struct printerJSON {
  std::string Name;         // JSON "name"
  std::string Description;  // JSON "description"
  std::string server;       // host text the list came from; never in JSON
};

// Printers in the order the server sent them, shared by reference.
using PrinterList = std::vector<std::shared_ptr<printerJSON>>;

}  // namespace discovery
