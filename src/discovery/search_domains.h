// The replaceable source of the DNS search domains that discovery asks
// under.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace discovery {

// Bound from the start to network::GetSearchDomainsFromInterfaces; tests
// bind fakes.
extern std::function<std::vector<std::string>()> getSearchDomains;

}  // namespace discovery
