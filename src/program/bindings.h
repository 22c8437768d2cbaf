// The replaceable operations through which discovery reaches its
// environment. The entry binds them once, after the log is set up and before
// any command runs; they never change afterwards, so tasks read them without
// a lock. Tests bind fakes.
#pragma once

namespace discovery {

// Binds every replaceable operation to its real implementation.
void bindPlatformOperations();

// Binds the HTTP client's ".local" lookup to the browser of the run's mDNS
// discovery (defined in discovery, which owns the browser).
void bindMulticastDnsLookup();

}  // namespace discovery
