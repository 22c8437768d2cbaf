// The replaceable operations through which discovery reaches its
// environment. The entry binds them once, after the log is set up and before
// any command runs; they never change afterwards, so tasks read them without
// a lock. Tests bind fakes.
#pragma once

namespace discovery {

// Binds every replaceable operation to its real implementation.
void bindPlatformOperations();

}  // namespace discovery
