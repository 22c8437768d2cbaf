/*
 * Turns one configured server's JSON list into printer-list requests to the servers it names. The
 * list is fetched once through each client, and each answer passes through a status check, JSON
 * decoding and URL parsing before its hosts are appended to one list. Failures travel upwards as
 * wrapped errors until getListOfKnownServers logs and skips a client's failure, so one bad path
 * does not lose the hosts found through another. The fetches run one after another in the caller,
 * and only then are the requests to the hosts started.
 */
#include "discovery/known_servers.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/list_printers.h"
#include "discovery/options.h"
#include "discovery/printer_list.h"
#include "discovery/render_response.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Beyond ruling out unequal lengths, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Accepts an object whose "servers" member, in any ASCII case, is null or an array of strings.
// Other members are ignored, and an object without that member gives an empty list.
util::Expected<serverListJSON> decodeServerList(const std::string& body) {
  // Kept in document order so that, as with exact keys, a later member wins.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return util::fail(util::Error::New(e.what()));
  }
  serverListJSON result;
  // A body of null decodes to no record: no servers from it.
  if (doc.is_null()) return result;
  if (!doc.is_object()) {
    return util::fail(util::Error::New(
        fmt::format("cannot decode {} into a server list object", doc.type_name())));
  }
  for (const auto& [key, value] : doc.items()) {
    if (!equalsIgnoringCase(key, "servers")) continue;
    // Cleared before the null check, so a later spelling replaces the earlier one even with
    // nothing: {"servers":["a"],"Servers":["b"]} gives just "b", and with "Servers":null the
    // result is empty.
    result.Servers.clear();
    if (value.is_null()) continue;
    if (!value.is_array()) {
      return util::fail(util::Error::New(
          fmt::format("cannot decode {} into the servers list", value.type_name())));
    }
    for (const auto& entry : value) {
      // Null is tolerated for the body and for the list, but not for an entry: one null or number
      // among the strings fails the whole decode.
      if (!entry.is_string()) {
        return util::fail(util::Error::New(
            fmt::format("cannot decode {} into a server entry", entry.type_name())));
      }
      result.Servers.push_back(entry.get<std::string>());
    }
  }
  return result;
}

std::string parseServerURLAddress(const std::string& server) {
  const auto url = http::parseUrl(server);
  // Text that does not parse and a URL without an authority part give the same empty result, so
  // callers cannot tell the two apart.
  if (!url || !url->hasAuthority) return "";
  return url->host;
}

std::vector<std::string> parseKnownServerUrls(const std::vector<std::string>& servers) {
  std::vector<std::string> hosts;
  hosts.reserve(servers.size());
  // An entry without a host still takes its place as an empty string, which keeps hosts[i] matched
  // to servers[i].
  for (const auto& server : servers) hosts.push_back(parseServerURLAddress(server));
  return hosts;
}

util::Expected<std::vector<std::string>> parseKnownServerListResponse(const http::Response& res) {
  // Must come before decoding: a body that was cut short would otherwise be reported as malformed
  // JSON, hiding the read failure.
  if (res.bodyError) {
    return util::fail(util::Error::Wrap(
        "parseKnownServerListResponse: failed to read response body ", *res.bodyError));
  }
  auto decoded = decodeServerList(res.body);
  if (!decoded) {
    return util::fail(util::Error::Wrap("Failed to parse server list result", decoded.error()));
  }
  zklog::Devf("parseKnownServerListResponse: got response {}",
              util::FieldList().add("Servers", util::plainList(decoded->Servers)).render());
  std::vector<std::string> hosts = parseKnownServerUrls(decoded->Servers);
  zklog::Devf("parseKnownServerListResponse: knownServerAddresses {}", util::plainList(hosts));
  return hosts;
}

util::Expected<std::vector<std::string>> getServerListResponse(http::Client& client,
                                                               const http::Request& request) {
  auto res = client.send(request);
  if (!res) {
    return util::fail(util::Error::Wrap(
        fmt::format("getListOfKnownServers: got error trying to get printer list from server {}",
                    util::quoted(dnsFreeServer)),
        res.error()));
  }
  // Exactly 200 is required; other success codes such as 204 fail as well. This agrees with the
  // body limit set in getListOfKnownServers, which is 0 for every other status.
  if (res->statusCode != 200) {
    return util::fail(util::Error::New(fmt::format(
        "getListOfKnownServers: got non ok status trying to get printers from server {}, "
        "status: {}",
        util::quoted(dnsFreeServer), res->status)));
  }
  zklog::Supportf("res:{}", renderResponse(*res));
  return parseKnownServerListResponse(*res);
}

util::Expected<std::vector<std::string>> getListOfKnownServers() {
  zklog::Supportf("attempting to ger server list from {}", dnsFreeServer);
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
  zklog::Supportf("serverList:{}", util::plainList(serverList));
  // The same request goes out through each client in turn, and the results are joined without
  // removing duplicates: two clients that both receive hosts a and b yield a, b, a, b.
  for (const auto& client : getClients()) {
    auto hosts = getServerListResponse(*client, *request);
    // A client's failure is logged and passed over, so when all of them fail the caller gets an
    // empty list, not an error.
    if (!hosts) {
      zklog::Errorf("getListOfKnownServers: {}", hosts.error());
      continue;
    }
    serverList.insert(serverList.end(), hosts->begin(), hosts->end());
  }
  zklog::Supportf("serverList:{}", util::plainList(serverList));
  return serverList;
}

void getPrinterListFromKnownServers(std::shared_ptr<PrinterQueue> printersCh) {
  std::vector<std::string> hosts;
  // The error branch is reached only if the request could not be created. hosts then stays empty,
  // the loop below does nothing, and no list reaches printersCh from here.
  if (auto list = getListOfKnownServers()) {
    hosts = std::move(*list);
  } else {
    zklog::Errorf("sendRequests failed for knownServer {} Error:{}", dnsFreeServer, list.error());
  }
  for (const auto& host : hosts) {
    startGetListFromServer(host, printersCh);
  }
}

}  // namespace discovery
