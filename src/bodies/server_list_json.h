// The JSON form of the known-server list. Pure: no logging and no I/O, so the
// fuzz target can link it on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace discovery {

// Lists longer than this are refused: every entry starts a printer-list
// request, and a hostile list of tiny entries must not start millions.
inline constexpr size_t kMaxServersPerList = 1024;

// The decoded body of the known-server exchange.
struct serverListJSON {
  std::vector<std::string> Servers;  // JSON "servers"
};

// Decodes a known-server body: an object whose "servers" member (any letter
// case; the later one in the text counts) is a list of texts, or null. A body
// of null, or no such member, gives no servers. Strings are read leniently
// (invalid UTF-8 and lone surrogate escapes become U+FFFD). Fails for
// anything else, for more than kMaxServersPerList entries in the list and
// for nesting deeper than kMaxJsonNesting.
util::Expected<serverListJSON> decodeServerList(std::string_view body);

}  // namespace discovery
