// The fixed name and port of discovery's candidate servers: the name under
// each search domain and its numbered variants, the local host, and the
// known-server list's server, all on this port.
#pragma once

namespace discovery {

inline constexpr const char* defaultServerName = "rpc.zk-printer-discovery";
inline constexpr int defaultServerPort = 9164;

}  // namespace discovery
