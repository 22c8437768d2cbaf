// One diagnosed run: the program's own discovery (listPrinters' tiers,
// options and log), observed through its environment, with no printer file
// written, and the report of what it saw.
#pragma once

#include <functional>

#include "diagnose/recorder.h"
#include "diagnose/report.h"
#include "program/environment.h"

namespace diagnose {

// Runs discovery in `base` observed by a recorder of its own; `started`
// receives the recorder before the run begins (the progress line reads it).
Report diagnoseRun(discovery::Environment base,
                   const std::function<void(std::shared_ptr<Recorder>)>& started = nullptr);

}  // namespace diagnose
