// getURL and getMultiURL: ask a print server, with the user's basic
// credentials, for the URL of one printer (or of several, one after another).
//
// Each exchange tries the proxied client first when the user has a proxy and
// falls back to the direct client only when that attempt got no response at
// all; any answer that came through the proxy, whatever its status, is final.
// The server name becomes the request's authority, so it is checked before
// anything is sent: a name that could move the request to another target or
// path never leaves the process.
#include "urls/printer_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "bodies/refusal_json.h"
#include "client_factory/render_response.h"
#include "http/url.h"
#include "program/commands.h"
#include "program/errors.h"
#include "urls/printer_pairs.h"
#include "util/ascii_case.h"
#include "util/lazy.h"
#include "util/output_file.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// The pair before which getMultiURL pauses once, counted from 0.
constexpr size_t kPausedPairIndex = 9;
constexpr std::chrono::milliseconds kPause = 1s;

// The response as a log line shows it. A header named Authorization is left
// out even when a server echoes the credentials back.
std::string renderWithoutCredentials(const http::Response& res) {
  http::Response shown = res;
  std::erase_if(shown.headers, [](const http::Header& h) {
    return util::equalsIgnoringCase(h.name, "Authorization");
  });
  return renderResponse(shown);
}

// A 401 or 403: the server's explanation, if any, goes to the error file.
util::Expected<std::string> handleRefusal(const http::Response& res,
                                          const std::string& errFileName) {
  zklog::Errorf("failed to get printer url from server. got status : {}", res.statusCode);
  if (res.bodyError) {
    zklog::Errorf("failed to read response body for unauthorised request, {}",
                  util::lazy([&] { return renderWithoutCredentials(res); }));
    return util::fail(ErrAuthenticationFailed);
  }
  const auto message = decodeRefusalMessage(res.body);
  if (!message) {
    zklog::Errorf("failed to parse response body for unauthorised request, {}", res.body);
    return util::fail(ErrAuthenticationFailed);
  }
  if (message->empty()) {
    zklog::Errorf("got empty message in response for unautorised request, {}", res.body);
    return util::fail(ErrAuthenticationFailed);
  }
  zklog::Errorf("got authentication message {}, from quorvine", util::lazyQuoted(res.body));
  if (auto written = util::writeWholeFile(errFileName, *message, 0644); !written) {
    zklog::Errorf("failed to write error message to file {}. err : {}", util::quoted(errFileName),
                  written.error());
  }
  return util::fail(ErrAuthenticationFailed);
}

// The clients of one command run.
struct urlClients {
  ClientPtr proxied;  // null when the user has no usable proxy
  ClientPtr direct;
};

urlClients obtainClients(const urlCommandDeps& deps) {
  auto [proxied, found] = deps.clientWithProxy();
  return {found ? std::move(proxied) : nullptr, deps.clientWithoutProxy()};
}

// One printer-url exchange: request, proxied then direct attempt, answer.
util::Expected<std::string> askForPrinterURL(const urlClients& clients, const std::string& url,
                                             const std::string& host, const std::string& user,
                                             const std::string& pass,
                                             const std::string& errFileName) {
  util::Expected<http::Request> request = [&]() -> util::Expected<http::Request> {
    if (auto checked = http::checkAuthority(host); !checked) return util::fail(checked.error());
    return http::Request::create(url);
  }();
  if (!request) {
    zklog::Errorf("failed to create http query err : {}", request.error());
    return util::fail(ErrHTTPQueryCreateFailed);
  }
  request->setBasicAuth(user, pass);
  // Only these answers are read; any other status fails on its code alone.
  // A URL is short and a refusal's message shorter: 16 MiB and 1 MiB bound
  // what a server can make the program hold.
  request->bodyLimit = [](int status) -> size_t {
    if (status == 200) return 16u << 20;
    return status == 401 || status == 403 ? 1u << 20 : 0;
  };

  std::optional<http::Response> response;
  if (clients.proxied) {
    auto viaProxy = clients.proxied->send(*request);
    if (viaProxy) {
      response = std::move(*viaProxy);
    } else {
      zklog::Errorf("Retrieving URL through proxy failed error: {}", viaProxy.error());
    }
  }
  if (!response) {
    zklog::Supportf("Getting printer url directly without proxy");
    auto direct = clients.direct->send(*request);
    if (!direct) {
      zklog::Errorf("failed to get printer url from server err : {}", direct.error());
      return util::fail(ErrGetURLFailed);
    }
    response = std::move(*direct);
  }
  return handleResponse(*response, errFileName);
}

}  // namespace

std::string escapeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string craftRequestURL(const std::string& host, const std::string& printer,
                            const std::string& locale) {
  const std::string query = fmt::format("printerName={}&serverName={}&locale={}",
                                        escapeQueryComponent(printer), host, locale);
  return fmt::format("https://{}/printer-url?{}", host, query);
}

util::Expected<std::string> handleResponse(const http::Response& res,
                                           const std::string& errFileName) {
  switch (res.statusCode) {
    case 401:
    case 403:
      return handleRefusal(res, errFileName);
    case 200:
      if (res.bodyError) {
        zklog::Errorf("failed to read url from the response. err : {}", *res.bodyError);
        return util::fail(ErrGetURLBodyReadFailed);
      }
      return res.body;
    default:
      zklog::Errorf("failed to get printer url from server. got status : {}", res.statusCode);
      return util::fail(ErrGetURLReturnedNonOK);
  }
}

urlCommandDeps urlCommandDepsOf(const Environment& env) {
  return {env.httpClientWithProxy, env.httpClientWithoutProxy,
          [clock = env.clock](std::chrono::milliseconds period) { clock->sleepFor(period); }};
}

util::Status getURLUsing(const urlCommandDeps& deps, const std::string& fileName,
                         const std::string& errFileName, const std::string& user,
                         const std::string& pass, const std::string& printer,
                         const std::string& host, const std::string& locale) {
  zklog::Supportf("getURL is called for {}, {}, {}", util::quoted(user), util::quoted(printer),
                  util::quoted(host));
  const urlClients clients = obtainClients(deps);
  const std::string url = craftRequestURL(host, printer, locale);
  zklog::Supportf("urlString: {}", url);

  const auto printerURL = askForPrinterURL(clients, url, host, user, pass, errFileName);
  if (!printerURL) return util::fail(printerURL.error());

  if (auto written = util::writeWholeFile(fileName, *printerURL, 0644); !written) {
    zklog::Errorf("failed to write url in file {}. err : {}", util::quoted(fileName),
                  written.error());
    return util::fail(ErrURLOutputFileCreationFailed);
  }
  return util::ok();
}

util::Status getMultiURLUsing(const urlCommandDeps& deps, const std::string& outputFileName,
                              const std::string& errFileName, const std::string& user,
                              const std::string& pass, const std::string& printerServerPair,
                              const std::string& locale) {
  const auto pairs = parsePrinterServerPair(printerServerPair);
  if (!pairs) return util::fail(pairs.error());
  // The pairs are the caller's own text, logged as parsed, as the other
  // option values are; only what the servers send is escaped.
  zklog::Supportf("getMultiURL is called for {}, {}", util::quoted(user),
                  zklog::verbatim(renderPairs(*pairs)));

  // One proxy detection and one pair of clients serve every pair, so the
  // direct client keeps its connection to a server from one pair to the next.
  const urlClients clients = obtainClients(deps);

  // The lines go to a new file that replaces the earlier one only when it is
  // complete, so a failed write leaves the caller the earlier file whole.
  auto file = util::OutputFile::create(outputFileName, 0666);
  if (!file) return util::fail(file.error());

  for (size_t index = 0; index < pairs->size(); ++index) {
    // The servers are spared a burst from a long list: one pause, once.
    if (index == kPausedPairIndex) deps.pause(kPause);
    const printerServerPairingSet& pair = (*pairs)[index];
    const std::string url = craftRequestURL(pair.server, pair.printer, locale);
    zklog::Supportf("urlString: {}", url);

    const auto printerURL = askForPrinterURL(clients, url, pair.server, user, pass, errFileName);
    if (!printerURL) {
      // The caller gets the lines of the pairs before this one; the pair's
      // error decides the result even if they cannot be put in place.
      (void)file->commit();
      return util::fail(printerURL.error());
    }
    if (auto written = file->write(*printerURL); !written) return written;
    if (auto written = file->write("\n"); !written) return written;
  }
  return file->commit();
}

util::Status GetURL(const Environment& env, const std::string& fileName,
                    const std::string& errFileName, const std::string& user,
                    const std::string& pass, const std::string& printer, const std::string& host,
                    const std::string& locale) {
  return getURLUsing(urlCommandDepsOf(env), fileName, errFileName, user, pass, printer, host,
                     locale);
}

util::Status GetMultiURL(const Environment& env, const std::string& outputFileName,
                         const std::string& errFileName, const std::string& user,
                         const std::string& pass, const std::string& printerServerPair,
                         const std::string& locale) {
  return getMultiURLUsing(urlCommandDepsOf(env), outputFileName, errFileName, user, pass,
                          printerServerPair, locale);
}

}  // namespace discovery
