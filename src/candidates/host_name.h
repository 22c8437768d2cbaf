// Which names may become the host of a printer-list request's URL. An SRV
// target or an mDNS host name is the text of a DNS name, whose labels may
// hold any byte: a "/", "?", "@" or ":" in one would change what the URL
// `https://{host}/printers` names, and DnsName::text() writes an escaped
// dot or control byte with a "\". Only what a host name holds gets through.
#pragma once

#include <string_view>

namespace discovery {

// Whether `name` holds only what a host name may: ASCII letters, digits,
// hyphens, underscores and dots, and bytes from 0x80 (a name in UTF-8,
// which the HTTP client turns into A-labels). False when empty.
bool isHostName(std::string_view name);

}  // namespace discovery
