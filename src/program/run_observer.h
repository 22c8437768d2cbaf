// What a run tells whoever diagnoses it, beyond what its environment's
// operations show by themselves (the clients' exchanges, the resolver's
// questions): the mDNS entries it takes as candidates or leaves out. The
// program's own runs have no observer.
#pragma once

#include <string>

#include "mdns/service_entry.h"

namespace discovery {

// Called on the run's tasks, as things happen: an observer is thread-safe
// and quick.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // An mDNS entry became the candidate `hostText`.
  virtual void mdnsCandidate(const mdns::ServiceEntry& entry, const std::string& hostText) = 0;
  // An mDNS entry was left out, for `why`.
  virtual void mdnsLeftOut(const mdns::ServiceEntry& entry, const std::string& why) = 0;
};

}  // namespace discovery
