// URLs: parsing an absolute URL or a reference, the host texts that may go
// into one, resolving a redirect's target, and %XX decoding.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace http {

// The parts of a URL reference.
struct Url {
  std::string scheme;         // "https"; empty for a relative reference
  std::string host;           // host with ":port" when the URL has one
  bool hasAuthority = false;  // the reference had "//" and a host part
  std::string path;
  std::string query;     // without the "?"
  std::string userinfo;  // "user:password" before "@", without the "@"
  std::string hostname;  // host without port; an IPv6 literal keeps its brackets
  std::string port;      // digits only; empty when the URL names none
};

// Parses an absolute URL or a URL reference.
util::Expected<Url> parseUrl(std::string_view text);

// Fails for a host text that would change the target or path of a URL built
// from it: an empty one, or one holding a blank, a control byte, "/", "?",
// "#", "@" or "\".
util::Status checkAuthority(std::string_view hostText);

// The absolute URL that the redirect target `location` names, seen from
// `base`.
util::Expected<std::string> resolveReference(const Url& base, const std::string& location);

// Decodes %XX escapes; anything else stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace http
