// The printer-url exchange of getURL and getMultiURL: the request URL, how
// each answer is read, and the seams through which the commands obtain their
// clients and pause, so tests can drive them without the system proxy or a
// real second of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "client_factory/client_factory.h"
#include "http/response.h"
#include "program/environment.h"
#include "util/expected.h"

namespace discovery {

// `text` escaped as a URL query component over its UTF-8 bytes: letters,
// digits and "-_.~" kept, a blank as "+", every other byte as "%XX".
std::string escapeQueryComponent(std::string_view text);

// https://HOST/printer-url?printerName=P&serverName=HOST&locale=L with only
// the printer name escaped.
std::string craftRequestURL(const std::string& host, const std::string& printer,
                            const std::string& locale);

// The URL bytes of a 200 answer, or the sentinel for every other answer. A
// refusal (401/403) with a message writes it to `errFileName`.
util::Expected<std::string> handleResponse(const http::Response& res,
                                           const std::string& errFileName);

// Where the URL commands get their two clients and how they pause.
struct urlCommandDeps {
  std::function<std::pair<ClientPtr, bool>()> clientWithProxy;
  std::function<ClientPtr()> clientWithoutProxy;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The environment's clients, and pauses by its clock.
urlCommandDeps urlCommandDepsOf(const Environment& env);

// GetURL and GetMultiURL over the given dependencies.
util::Status getURLUsing(const urlCommandDeps& deps, const std::string& fileName,
                         const std::string& errFileName, const std::string& user,
                         const std::string& pass, const std::string& printer,
                         const std::string& host, const std::string& locale);
util::Status getMultiURLUsing(const urlCommandDeps& deps, const std::string& outputFileName,
                              const std::string& errFileName, const std::string& user,
                              const std::string& pass, const std::string& printerServerPair,
                              const std::string& locale);

}  // namespace discovery
