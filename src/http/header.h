// A header field of a request or a response.
#pragma once

#include <string>

#include "util/expected.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Fails for a header name or value that cannot go on the wire as it is
// (line breaks, NUL, a name that is not a token).
util::Status checkHeader(const Header& header);

}  // namespace http
