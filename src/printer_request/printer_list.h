// Asking one server for its printers: an HTTPS GET of /printers, sent once
// through each client (direct, and proxied when the user has a proxy), each
// exchange in a task of its own that puts at most one non-empty list on the
// caller's queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_factory/client_factory.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "printer_request/printer_queue.h"
#include "printer_request/request_outcome.h"
#include "program/environment.h"
#include "util/expected.h"

namespace discovery {

// Where the first client's exchange runs: in a task of its own like the
// others (the call returns at once), or on the calling task, for a caller
// that is itself a task with nothing else to do (the call returns when that
// exchange is over). Either way every exchange runs concurrently with the
// others; the second saves a thread per candidate server.
enum class FirstExchange { ownTask, callingTask };

// Builds the printer-list request for `host` (name:port) and starts one
// request task per client; each successful exchange puts one non-empty list
// on `printersCh`. Every task of the request holds a copy of `place`, so it
// is let go when the last of them ends, and of `report`, which an exchange
// that put a list marks. A task that cannot start is logged and the others
// go on. The clients and the tasks are the environment's.
util::Status getListFromServer(const Environment& env, const std::string& host,
                               std::shared_ptr<PrinterQueue> printersCh,
                               FirstExchange first = FirstExchange::ownTask,
                               std::shared_ptr<const void> place = nullptr,
                               std::shared_ptr<RequestOutcome::Report> report = nullptr);

// Starts getListFromServer(host) as a task of its own, which runs the first
// client's exchange itself. A task that cannot start, or an exception that
// escapes one of the request's tasks, is logged.
void startGetListFromServer(EnvironmentPtr env, const std::string& host,
                            std::shared_ptr<PrinterQueue> printersCh,
                            std::shared_ptr<const void> place = nullptr,
                            std::shared_ptr<RequestOutcome::Report> report = nullptr);

// The direct client, then the proxied one when the user has a proxy.
std::vector<ClientPtr> getClients(const Environment& env);

// Body of one request task: sends `request` through `client` and puts the
// list on `printersCh`; a failure ends the task silently. True when it put
// a list.
bool requestClientsForPrinters(ClientPtr client, std::shared_ptr<const http::Request> request,
                               std::shared_ptr<PrinterQueue> printersCh);

// Sends the request; only status 200 counts, its body decoded.
util::Expected<PrinterList> sendPrinterListRequest(http::Client& client,
                                                   const http::Request& request);

// Decodes a 200 response's body and stamps each printer with the host the
// response came from.
util::Expected<PrinterList> parsePrinterListResponse(const http::Response& response);

}  // namespace discovery
