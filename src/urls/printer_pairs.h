// The "printerServerPair" option of getMultiURL: a list of printer and server
// pairs written as {Printer:name,Server:host},{Printer:name,Server:host}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace discovery {

// One printer and the server to ask for its URL; either may be empty.
struct printerServerPairingSet {
  std::string printer;
  std::string server;
};

// Splits the option value into pairs, in the order they stand. There is no
// escape mechanism: a printer name cannot hold "}," or ",Server:", a server
// name cannot hold "},". Fails for an item without ",Server:" (an empty value
// is one such item), so that no request goes out for a pair whose server is
// unknown.
util::Expected<std::vector<printerServerPairingSet>> parsePrinterServerPair(std::string_view value);

// The pairs as the log shows them: [{printer:A server:s1} {printer:B server:s2}].
std::string renderPairs(const std::vector<printerServerPairingSet>& pairs);

}  // namespace discovery
