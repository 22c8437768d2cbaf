/*
 * Sends one printer-list request through each client and puts the decoded lists on the caller's
 * queue. startGetListFromServer wraps getListFromServer in a task; the latter builds a single
 * request that the exchanges share, and runs requestClientsForPrinters once per client to send it,
 * check the status, decode the body and stamp the printers. Errors travel up as values until
 * requestClientsForPrinters reduces them to false, so an exchange's failure shows in the report,
 * not in the returned status.
 */
#include "printer_request/printer_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "bodies/printer_list_json.h"
#include "client_factory/render_response.h"
#include "http/url.h"
#include "netif/local_addresses.h"
#include "util/lazy.h"
#include "util/render.h"
#include "util/tasks.h"
#include "zklog/zklog.h"

namespace discovery {

// Fails when the request cannot be built, before any task starts, or when a task cannot start, in
// which case the other exchanges still run. An ok status therefore says nothing about whether a
// list came.
util::Status getListFromServer(const Environment& env, const std::string& host,
                               std::shared_ptr<PrinterQueue> printersCh, FirstExchange first,
                               std::shared_ptr<const void> place,
                               std::shared_ptr<RequestOutcome::Report> report) {
  // The host text comes from DNS names, mDNS answers and other servers'
  // lists: refuse one that would change the request's path or target.
  if (auto valid = http::checkAuthority(host); !valid) {
    return util::fail(util::Error::Wrap("failed to create http query", valid.error()));
  }
  auto created = http::Request::create(fmt::format("https://{}/printers", host));
  if (!created) {
    return util::fail(util::Error::Wrap("failed to create http query", created.error()));
  }
  auto request = std::make_shared<http::Request>(std::move(created).value());

  // The addresses are optional: when they cannot be read, the request still goes out, just without
  // the header. Otherwise the header is added once per address.
  if (auto nets = netif::getExternalInterfaceIPNet(); !nets) {
    zklog::Errorf("failed to find local Ip addresses : {}", nets.error());
  } else {
    for (const auto& net : *nets) request->addHeader("Local-Ip-Addresses", net.ipText());
  }
  // Only a 200 answer's body is ever looked at. A printer list may be long
  // (lists of 100 MB are met); 256 MiB bounds what one server can make the
  // program hold.
  request->bodyLimit = [](int status) -> size_t { return status == 200 ? 256u << 20 : 0; };

  // The tasks share the request and never change it.
  const std::shared_ptr<const http::Request> shared = std::move(request);
  auto clients = getClients(env);
  // The index of the first client that gets a task. With a direct and a proxied client and
  // callingTask it is 1: the loop starts only the proxied exchange, and clients[0] is left for the
  // calling task. With ownTask it is 0 and both get tasks.
  const size_t firstStarted = first == FirstExchange::callingTask ? 1 : 0;
  // One exchange through `client`, telling `report` of a list it put.
  auto exchange = [shared, printersCh, report](ClientPtr client) {
    // The list is on the queue before the report is marked, so a waiter that is told of a list can
    // rely on it having been put. The report may be null, when nobody waits for the outcome.
    if (requestClientsForPrinters(std::move(client), shared, printersCh) && report)
      report->listPut();
  };
  util::Status result = util::ok();
  for (size_t i = firstStarted; i < clients.size(); ++i) {
    // The task never reads place; capturing it keeps the place taken until the task's closure is
    // destroyed. The report is held the same way, inside exchange.
    auto started = env.startTask([client = std::move(clients[i]), exchange, shared, place] {
      if (auto done = util::runCatching([&] { exchange(client); }); !done) {
        zklog::Errorf("failed to ask server {} for printers: {}", util::quoted(shared->host()),
                      done.error());
      }
    });
    if (!started) {
      zklog::Errorf("failed to ask server {} for printers: {}", util::quoted(host),
                    started.error());
      result = util::fail(util::Error::Wrap("failed to start a request task", started.error()));
    }
  }
  // Comes after the loop because it blocks until the exchange is over; run first, it would hold
  // back the proxied one. An exception from it reaches the caller, while those in the started
  // tasks are caught there.
  if (firstStarted == 1) exchange(std::move(clients[0]));
  return result;
}

void startGetListFromServer(EnvironmentPtr env, const std::string& host,
                            std::shared_ptr<PrinterQueue> printersCh,
                            std::shared_ptr<const void> place,
                            std::shared_ptr<RequestOutcome::Report> report) {
  // A reference into the environment, so the closure below copies env instead of moving it: the
  // parameter must keep the environment alive during the call.
  const util::TaskStarter& startTask = env->startTask;
  auto started = startTask([env, host, printersCh, place = std::move(place),
                            report = std::move(report)]() mutable {
    auto done = util::runCatching([&] {
      (void)getListFromServer(*env, host, printersCh, FirstExchange::callingTask, std::move(place),
                              std::move(report));
    });
    if (!done)
      zklog::Errorf("failed to ask server {} for printers: {}", util::quoted(host), done.error());
  });
  if (!started)
    zklog::Errorf("failed to ask server {} for printers: {}", util::quoted(host), started.error());
}

// The direct client is always at index 0, which getListFromServer needs when it runs clients[0]
// itself. The second client counts only when found is true.
std::vector<ClientPtr> getClients(const Environment& env) {
  std::vector<ClientPtr> clients{env.httpClientWithoutProxy()};
  auto [proxied, found] = env.httpClientWithProxy();
  if (found) {
    zklog::Supportf("proxy found: adding client");
    clients.push_back(std::move(proxied));
  }
  return clients;
}

bool requestClientsForPrinters(ClientPtr client, std::shared_ptr<const http::Request> request,
                               std::shared_ptr<PrinterQueue> printersCh) {
  auto printers = sendPrinterListRequest(*client, *request);
  if (!printers) return false;
  printersCh->put(std::move(printers).value());
  return true;
}

util::Expected<PrinterList> sendPrinterListRequest(http::Client& client,
                                                   const http::Request& request) {
  auto response = client.send(request);
  if (!response) {
    return util::fail(util::Error::Wrap(
        fmt::format("got error trying to get printer list from server {}", request.host()),
        response.error()));
  }
  // Any other status is an error, 204 included.
  if (response->statusCode == 200) return parsePrinterListResponse(*response);
  return util::fail(util::Error::New(
      fmt::format("got non ok status trying to get printers from server {}, status: {}",
                  util::quoted(request.host()), response->status)));
}

util::Expected<PrinterList> parsePrinterListResponse(const http::Response& response) {
  // Checked before decoding, so a body that broke off partway is never parsed as a list.
  if (response.bodyError) {
    return util::fail(util::Error::Wrap(
        fmt::format("failed to read response body from {}", renderResponse(response)),
        *response.bodyError));
  }
  const std::string& host = response.requestHost;
  zklog::Supportf("got response {} from server {}", util::lazyQuoted(response.body),
                  util::lazyQuoted(host));

  auto printers = decodePrinterList(response.body);
  if (!printers) {
    return util::fail(util::Error::Wrap("Failed to parse printer list result", printers.error()));
  }
  // An empty list counts as a failure: nothing is put on the queue, the report stays unmarked, and
  // a DNS-SD instance goes on to its next target.
  if (printers->empty()) {
    return util::fail(util::Error::New("got response from server with empty list"));
  }
  for (const auto& printer : *printers) {
    zklog::Supportf("received printer {} from server {}", util::lazy([&] {
                      return util::FieldList()
                          .add("Name", printer->Name)
                          .add("Description", printer->Description)
                          .add("server", printer->server)
                          .render();
                    }),
                    util::lazyQuoted(host));
    // Replaces whatever server the list itself named, after the log line above has shown the
    // received value.
    printer->server = host;
  }
  return printers;
}

}  // namespace discovery
