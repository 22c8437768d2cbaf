// Asking one server for its printers.
#pragma once

#include <memory>
#include <string>

#include "discovery/printer.h"
#include "util/expected.h"

namespace discovery {

// Builds the printer-list request for `host` (name:port), starts one request
// task per client and returns at once; each successful exchange puts one
// non-empty list on `printersCh`.
util::Status getListFromServer(const std::string& host, std::shared_ptr<PrinterQueue> printersCh);

}  // namespace discovery
