// A response as the client hands it over: status, headers and the body
// held whole in memory, or why the body could not be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "util/error.h"
#include "util/expected.h"

namespace http {

struct Response {
  int statusCode = 0;
  std::string status;    // code and reason phrase as received: "404 Not Found"
  std::string protocol;  // "HTTP/1.1"
  std::vector<Header> headers;
  std::string body;
  // Set when the body could not be read whole (connection broken, broken
  // chunk framing, longer than the request's body limit, time limit ran out
  // while it was still arriving).
  std::optional<util::Error> bodyError;
  // The host of the last request after any redirect, with its port if any.
  std::string requestHost;

  // The first value of a header, name matched without regard to case;
  // empty when missing.
  std::string header(std::string_view name) const;
};

// Reads a response head (status line and header fields, CRLF or LF line
// ends, folded lines joined) into `response`; fails when the status line is
// not "HTTP/... NNN ...".
util::Status parseHead(std::string_view head, Response& response);

}  // namespace http
