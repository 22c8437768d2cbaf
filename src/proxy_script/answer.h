// A proxy auto-configuration script's answer read as the proxy list that the
// proxy choice reads. Plain text work, no engine: the fuzz target links it
// alone.
#pragma once

#include <string>
#include <string_view>

namespace proxy_script {

// A script's answer as a proxy list, entries in the script's order joined by
// ";": "PROXY h:p", "HTTP h:p" and "HTTPS h:p" give "h:p", "SOCKS h:p"
// (also SOCKS4, SOCKS5) gives "socks=h:p", "DIRECT" an empty entry. Keywords
// are matched without regard to case; an entry with another keyword, or
// whose address is missing or holds characters no host:port has, is left
// out.
std::string proxyListFromAnswer(std::string_view answer);

}  // namespace proxy_script
