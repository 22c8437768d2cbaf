#include "discovery/http_client.h"

namespace discovery {

std::function<ClientPtr()> httpClientWithoutProxy;
std::function<std::pair<ClientPtr, bool>()> httpClientWithProxy;

}  // namespace discovery
