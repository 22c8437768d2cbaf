// The known-server list: one configured server names further print servers,
// each of which is then asked for its printers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/http_client.h"
#include "discovery/printer.h"
#include "discovery/server_list_json.h"
#include "http/client.h"
#include "util/expected.h"

namespace discovery {

// Fetches the known-server list and starts one printer-list task per host,
// delivering into `printersCh`; returns without waiting for them.
void getPrinterListFromKnownServers(std::shared_ptr<PrinterQueue> printersCh);

// The hosts named through every client, in client order; fails only when
// the request cannot be created.
util::Expected<std::vector<std::string>> getListOfKnownServers();

// The hosts named by the server through one client.
util::Expected<std::vector<std::string>> getServerListResponse(http::Client& client,
                                                               const http::Request& request);

// The hosts of a 200 response.
util::Expected<std::vector<std::string>> parseKnownServerListResponse(const http::Response& res);

// One host per entry, position by position.
std::vector<std::string> parseKnownServerUrls(const std::vector<std::string>& servers);

// The host (with its port) of an absolute URL; empty for anything else.
std::string parseServerURLAddress(const std::string& server);

}  // namespace discovery
