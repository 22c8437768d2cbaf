// The printer record and the printer list that the discovery tasks hand on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/queue.h"

namespace discovery {

// One printer as a server publishes it.
struct printerJSON {
  std::string Name;         // JSON "name"
  std::string Description;  // JSON "description"
  std::string server;       // host text the list came from; never in JSON
};

// Printers in the order the server sent them, shared by reference.
using PrinterList = std::vector<std::shared_ptr<printerJSON>>;

// A queue of printer lists; a list put on it belongs to the receiver.
using PrinterQueue = util::Queue<PrinterList>;

}  // namespace discovery
