// The three commands that the entry dispatches, each in the environment the
// entry built. Each returns an error or none.
#pragma once

#include <string>

#include "program/environment.h"
#include "util/expected.h"

namespace discovery {

// listPrinters: finds the print servers, collects their printers and writes
// them to `outputFileName`.
util::Status ListPrinters(EnvironmentPtr env, const std::string& outputFileName);

// getURL: asks `host` for the URL of `printer` and writes it to `fileName`.
util::Status GetURL(const Environment& env, const std::string& fileName,
                    const std::string& errFileName, const std::string& user,
                    const std::string& pass, const std::string& printer, const std::string& host,
                    const std::string& locale);

// getMultiURL: getURL for every pair of `printerServerPair`, one URL a line.
util::Status GetMultiURL(const Environment& env, const std::string& outputFileName,
                         const std::string& errFileName, const std::string& user,
                         const std::string& pass, const std::string& printerServerPair,
                         const std::string& locale);

}  // namespace discovery
