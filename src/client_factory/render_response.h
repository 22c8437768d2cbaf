// The printed form of a response in log lines: status, protocol, headers
// and the request's host. Never shows a request's Authorization header.
#pragma once

#include <string>

#include "http/response.h"

namespace discovery {

std::string renderResponse(const http::Response& res);

}  // namespace discovery
