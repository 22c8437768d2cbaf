// Plain findings where a run's report shows a clear cause: what an
// administrator would check first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "diagnose/report.h"

namespace diagnose {

// What the run saw of multicast DNS, for the findings.
struct MdnsSeen {
  bool browserStarted = false;
  std::size_t datagramsHeard = 0;  // on every link, believed or not
};

// The findings of `report`, most telling first.
std::vector<std::string> findings(const Report& report, const MdnsSeen& mdns);

}  // namespace diagnose
