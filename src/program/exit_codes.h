// The table from sentinel error to process exit code.
#pragma once

#include <map>

#include "util/error.h"

namespace discovery {

// Exactly the nine sentinels, keyed by identity.
using ErrorCodeMap = std::map<const void*, int>;
ErrorCodeMap makeErrorCodeMap();

// The exit code of `err`: its entry in `codes`, else 1.
int exitCodeFor(const ErrorCodeMap& codes, const util::Error& err);

}  // namespace discovery
