// The redirect rules that the clients of both platforms share.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// What a redirect's body may hold: it is read and dropped, so that its
// connection can carry the next hop.
inline constexpr size_t redirectBodyLimit = 64u << 10;

// Whether `status` sends the client to the Location it names: 301, 302,
// 303, 307 and 308.
bool isRedirect(int status);

// Whether the Authorization header of a request first sent to `firstHost`
// goes along to a redirect target on `targetHost`: only to the same host or
// a subdomain of it. Both are host names without port, compared without
// regard to case.
bool sendsAuthorizationTo(std::string_view firstHost, std::string_view targetHost);

}  // namespace http
