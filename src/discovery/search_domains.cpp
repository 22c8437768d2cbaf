/*
 * Defines the function object that the header declares extern, initialised from the network
 * module.
 */
#include "discovery/search_domains.h"

#include "network/search_domains.h"

namespace discovery {

std::function<std::vector<std::string>()> getSearchDomains =
    network::GetSearchDomainsFromInterfaces;

}  // namespace discovery
