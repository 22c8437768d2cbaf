/*
 * Fetches a list of server URLs from the one configured server and asks each host in it for
 * printers. The same request goes out through each client in turn; an answer must have status 200,
 * then its body is decoded and each URL cut down to its host. The fetch runs in the caller, while
 * the printer requests are started from a separate task, because that task blocks whenever all
 * places are taken. Failures of a client or a host are logged and passed over.
 */
#include "candidates/known_servers.h"

#include <fmt/format.h>

#include "candidates/default_server.h"
#include "client_factory/render_response.h"
#include "http/url.h"
#include "printer_request/printer_list.h"
#include "printer_request/request_places.h"
#include "util/lazy.h"
#include "util/render.h"
#include "util/tasks.h"
#include "zklog/zklog.h"

namespace discovery {
// Text that does not parse, or has no authority part, gives an empty string instead of an error.
std::string parseServerURLAddress(const std::string& server) {
  const auto url = http::parseUrl(server);
  if (!url || !url->hasAuthority) return "";
  return url->host;
}

// Nothing is filtered out, so `hosts[i]` belongs to `servers[i]` even where the host came out
// empty.
std::vector<std::string> parseKnownServerUrls(const std::vector<std::string>& servers) {
  std::vector<std::string> hosts;
  hosts.reserve(servers.size());
  for (const auto& server : servers) hosts.push_back(parseServerURLAddress(server));
  return hosts;
}

util::Expected<std::vector<std::string>> parseKnownServerListResponse(const http::Response& res) {
  // Checked before decoding, so a body that broke off is reported as a read failure and not as a
  // malformed list.
  if (res.bodyError) {
    return util::fail(util::Error::Wrap(
        "parseKnownServerListResponse: failed to read response body ", *res.bodyError));
  }
  auto decoded = decodeServerList(res.body);
  if (!decoded) {
    return util::fail(util::Error::Wrap("Failed to parse server list result", decoded.error()));
  }
  zklog::Devf("parseKnownServerListResponse: got response {}", util::lazy([&] {
                return util::FieldList().add("Servers", util::plainList(decoded->Servers)).render();
              }));
  std::vector<std::string> hosts = parseKnownServerUrls(decoded->Servers);
  zklog::Devf("parseKnownServerListResponse: knownServerAddresses {}",
              util::lazy([&] { return util::plainList(hosts); }));
  return hosts;
}

util::Expected<std::vector<std::string>> getServerListResponse(http::Client& client,
                                                               const http::Request& request,
                                                               const std::string& dnsFreeServer) {
  auto res = client.send(request);
  if (!res) {
    return util::fail(util::Error::Wrap(
        fmt::format("getListOfKnownServers: got error trying to get printer list from server {}",
                    util::quoted(dnsFreeServer)),
        res.error()));
  }
  // Other success codes such as 204 are failures here too; the request's body limit lets through a
  // body only for 200.
  if (res->statusCode != 200) {
    return util::fail(util::Error::New(fmt::format(
        "getListOfKnownServers: got non ok status trying to get printers from server {}, "
        "status: {}",
        util::quoted(dnsFreeServer), res->status)));
  }
  // Logged ahead of the parsing, so that a response whose body does not decode can still be seen
  // in the log.
  zklog::Supportf("res:{}", util::lazy([&] { return renderResponse(*res); }));
  return parseKnownServerListResponse(*res);
}

util::Expected<std::vector<std::string>> getListOfKnownServers(const Environment& env) {
  const std::string& dnsFreeServer = env.options.dnsFreeServer;
  zklog::Supportf("attempting to ger server list from {}", zklog::verbatim(dnsFreeServer));
  // The port is always appended, so the option has to be a bare host without a port of its own.
  auto request =
      http::Request::create(fmt::format("https://{}:{}/servers", dnsFreeServer, defaultServerPort));
  if (!request) {
    return util::fail(
        util::Error::Wrap("getListOfKnownServers: failed to create http query", request.error()));
  }
  // Only a 200 answer's body is read; a list of server URLs needs far less
  // than 16 MiB.
  request->bodyLimit = [](int status) -> size_t { return status == 200 ? 16u << 20 : 0; };
  std::vector<std::string> serverList;
  zklog::Supportf("serverList:{}", util::lazy([&] { return util::plainList(serverList); }));
  // The lists are appended as they come, without removing duplicates: if two clients are both told
  // of `ps1`, it is in the result twice.
  for (const auto& client : getClients(env)) {
    auto hosts = getServerListResponse(*client, *request, dnsFreeServer);
    // One client's failure leaves the others' hosts in place. When every client fails, the result
    // is an empty list and still counts as success.
    if (!hosts) {
      zklog::Errorf("getListOfKnownServers: {}", hosts.error());
      continue;
    }
    serverList.insert(serverList.end(), hosts->begin(), hosts->end());
  }
  zklog::Supportf("serverList:{}", util::lazy([&] { return util::plainList(serverList); }));
  return serverList;
}

void getPrinterListFromKnownServers(EnvironmentPtr env, std::shared_ptr<PrinterQueue> printersCh,
                                    size_t maxRequests) {
  std::vector<std::string> hosts;
  if (auto list = getListOfKnownServers(*env)) {
    hosts = std::move(*list);
  } else {
    zklog::Errorf("sendRequests failed for knownServer {} Error:{}",
                  zklog::verbatim(env->options.dnsFreeServer), list.error());
  }
  // A failed fetch and an empty list both end here, before a task is started.
  if (hosts.empty()) return;
  // The requests wait for places on a task of their own, so the run can
  // start collecting at once.
  auto started = env->startTask([env, hosts = std::move(hosts), printersCh, maxRequests] {
    const auto places = std::make_shared<RequestPlaces>(maxRequests);
    for (const auto& host : hosts) {
      // The place is obtained while the arguments are evaluated, so the loop stops here until one
      // is free: with 32 places and none given back, the 33rd host waits. Catching per host lets
      // the loop go on to the next after a failure.
      auto done = util::runCatching(
          [&] { startGetListFromServer(env, host, printersCh, places->waitAndEnter()); });
      if (!done) {
        zklog::Errorf("failed to ask server {} for printers: {}", util::quoted(host), done.error());
      }
    }
  });
  if (!started) {
    zklog::Errorf("failed to ask the known servers for printers: {}", started.error());
  }
}

}  // namespace discovery
