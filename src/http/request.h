// A GET request: its URL and host, the caller's headers, basic
// authentication, and how much of an answer's body the caller can use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "util/expected.h"

namespace http {

struct BasicAuth {
  std::string user;
  std::string password;
};

// The body bound of a request that sets none.
inline constexpr size_t defaultBodyLimit = 16u << 20;

class Request {
 public:
  // A GET request; fails when `url` does not parse as an absolute http(s)
  // URL with a valid host.
  static util::Expected<Request> create(std::string_view url);

  const std::string& url() const { return url_; }
  // The host of the URL, with its port when it has one.
  const std::string& host() const { return host_; }

  void addHeader(std::string name, std::string value);
  const std::vector<Header>& headers() const { return headers_; }

  void setBasicAuth(std::string user, std::string password);
  const std::optional<BasicAuth>& basicAuth() const { return basicAuth_; }

  // The most body bytes the caller can use from an answer with `status`: a
  // longer body is not read past it and fails (Response::bodyError), so a
  // server cannot make the program hold more. 0: the body is not read at
  // all. Unset: defaultBodyLimit for every status.
  std::function<size_t(int status)> bodyLimit;
  size_t bodyLimitFor(int status) const;

 private:
  std::string url_;
  std::string host_;
  std::vector<Header> headers_;
  std::optional<BasicAuth> basicAuth_;
};

// The value of an Authorization header for basic authentication.
std::string basicAuthValue(const BasicAuth& auth);

}  // namespace http
