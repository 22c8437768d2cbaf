// The environment of a diagnosed run: the program's own, with its clients
// and its DNS-SD resolver wrapped so that every exchange and every question
// is told to the recorder as it ends, and the recorder as the run's
// observer. The run itself is the program's: nothing else changes.
#pragma once

#include <memory>

#include "diagnose/recorder.h"
#include "http/client.h"
#include "program/environment.h"
#include "util/expected.h"

namespace diagnose {

discovery::Environment observedEnvironment(discovery::Environment base,
                                           std::shared_ptr<Recorder> recorder);

// What a failed exchange came to, from its error (exposed for tests).
Exchange failedExchange(const util::Error& error);

// What a response came to: a printer list's printers, or why not; a
// known-server list's hosts go to `recorder` (exposed for tests).
Exchange answeredExchange(const http::Request& request, const http::Response& response,
                          Recorder& recorder);

}  // namespace diagnose
