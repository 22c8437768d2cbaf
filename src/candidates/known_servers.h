// The known-server list: one configured server names further print servers,
// each of which is then asked for its printers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bodies/server_list_json.h"
#include "client_factory/client_factory.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "printer_request/printer_queue.h"
#include "program/environment.h"
#include "util/expected.h"

namespace discovery {

// How many printer-list requests for known servers run at once. The list
// comes from the site's own server, so its hosts are normally real and
// answer in milliseconds, but a list of a thousand hosts that all hang must
// not take a thousand requests' threads. 32 lets a real list of hundreds be
// asked within the collector's first quiet period even while some of its
// servers are down, and keeps to 128 threads (four per request at most)
// when all hang. A gate of its own, apart from mDNS's, so that neither
// source can hold the other's places.
inline constexpr size_t kMaxKnownServerRequests = 32;

// Fetches the known-server list, then starts one task that starts a
// printer-list request per host, in list order, while fewer than
// `maxRequests` of them are at work (proxied exchanges included), each
// delivering into `printersCh`. Returns once the list is fetched.
void getPrinterListFromKnownServers(EnvironmentPtr env, std::shared_ptr<PrinterQueue> printersCh,
                                    size_t maxRequests = kMaxKnownServerRequests);

// The hosts named through every client, in client order, by the server of
// the environment's "dnsFreeServer"; fails only when the request cannot be
// created.
util::Expected<std::vector<std::string>> getListOfKnownServers(const Environment& env);

// The hosts named by the server `dnsFreeServer` through one client.
util::Expected<std::vector<std::string>> getServerListResponse(http::Client& client,
                                                               const http::Request& request,
                                                               const std::string& dnsFreeServer);

// The hosts of a 200 response.
util::Expected<std::vector<std::string>> parseKnownServerListResponse(const http::Response& res);

// One host per entry, position by position.
std::vector<std::string> parseKnownServerUrls(const std::vector<std::string>& servers);

// The host (with its port) of an absolute URL; empty for anything else.
std::string parseServerURLAddress(const std::string& server);

}  // namespace discovery
