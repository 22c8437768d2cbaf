// Asking a DNS-SD instance for its printers: its SRV targets one after
// another, in the order the DNS gave them (RFC 2782), until one gives a
// list. A site publishes a second target for when the first is down, so a
// target that gives nothing (no address, refused, a TLS or HTTP failure,
// an empty or invalid list) hands over to the next; the instance's server
// is still asked once and its printers collected once, since the chain
// stops at the first target that gave a list.
//
// A target is over once all of its exchanges are (direct and proxied, each
// in its own task): it gave a list when any of them put one. A target that
// the run asks already, for mDNS or another instance, is not asked again:
// its request's outcome counts as this target's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "printer_request/asked_hosts.h"
#include "printer_request/printer_queue.h"
#include "program/environment.h"

namespace discovery {

// Asks `hostTexts` ("name:port") in turn, each through getListFromServer
// with its first exchange on the calling task, until one gives a list on
// `printersCh`. Each host text is claimed in `asked` for `source` (the
// browse domain). `instance` names the instance in the log. Returns once a
// target gave a list or the last is over.
void getListFromTargets(const Environment& env, const std::string& instance,
                        const std::vector<std::string>& hostTexts, const std::string& source,
                        std::shared_ptr<PrinterQueue> printersCh, AskedHosts& asked);

}  // namespace discovery
