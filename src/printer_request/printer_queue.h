// The queues that carry printer lists from the request tasks to the
// collector of a listPrinters run.
#pragma once

#include "bodies/printer.h"
#include "util/queue.h"

namespace discovery {

// A queue of printer lists; a list put on it belongs to the receiver.
using PrinterQueue = util::Queue<PrinterList>;

}  // namespace discovery
