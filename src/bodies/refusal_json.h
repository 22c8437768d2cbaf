// The JSON form of a refusal (401/403) answer's body. Pure: no logging and no
// I/O, so the fuzz target can link it on its own.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace discovery {

// The "message" of a refusal's body, a JSON object. A body of null, or a
// missing or null member, reads as an empty message; the key matches in any
// letter case and, when several keys match, the later one in the text counts.
// Fails when the body is not JSON, is a value other than an object or null,
// or its message is neither text nor null.
util::Expected<std::string> decodeRefusalMessage(std::string_view body);

}  // namespace discovery
