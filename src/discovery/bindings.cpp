#include "discovery/bindings.h"

namespace discovery {

void bindPlatformOperations() {}

}  // namespace discovery
