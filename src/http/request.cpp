/*
 * Checks a URL before building a Request from it, so one that comes out of create has passed every
 * test there. Headers, credentials and a body limit are added afterwards. Credentials stay in the
 * Request as given; basicAuthValue joins and Base64-encodes such a pair into a header value.
 */
#include "http/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "http/idna.h"
#include "http/text.h"
#include "http/url.h"
#include "util/render.h"

namespace http {

util::Expected<Request> Request::create(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return util::fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return util::fail(util::Error::New(fmt::format(
        "unsupported protocol scheme {} in {}", util::quoted(parsed->scheme), util::quoted(url))));
  if (!parsed->hasAuthority || parsed->hostname.empty())
    return util::fail(
        util::Error::New(fmt::format("no host in request URL {}", util::quoted(url))));
  // Credentials inside the URL would be sent to whoever the text names; the
  // caller's credentials go through setBasicAuth instead.
  if (url.find('@') < url.find_first_of("/?#", parsed->scheme.size() + 3))
    return util::fail(
        util::Error::New(fmt::format("user information in request URL {}", util::quoted(url))));
  // A name outside ".local" goes out in A-label form: one that has none
  // fails here, before anything is sent.
  if (!isMulticastDnsName(parsed->hostname)) {
    // The ASCII form only proves that the name converts and is then dropped; url_ keeps the
    // caller's text.
    if (auto ascii = asciiHostName(parsed->hostname); !ascii)
      return util::fail(util::Error::Wrap(
          fmt::format("invalid host in request URL {}", util::quoted(url)), ascii.error()));
  }
  Request request;
  request.url_ = std::string(url);
  request.host_ = parsed->host;
  return request;
}

void Request::addHeader(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

size_t Request::bodyLimitFor(int status) const {
  return bodyLimit ? bodyLimit(status) : defaultBodyLimit;
}

// A second call replaces the first pair, while addHeader appends and keeps duplicates.
void Request::setBasicAuth(std::string user, std::string password) {
  basicAuth_ = BasicAuth{std::move(user), std::move(password)};
}

std::string basicAuthValue(const BasicAuth& auth) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The receiver splits at the first colon, so a password may hold colons and a user name may not.
  const std::string in = auth.user + ":" + auth.password;
  std::string out = "Basic ";
  size_t i = 0;
  // Three bytes make four 6-bit indexes: "a:b" is 0x613A62, giving 24, 19, 41, 34 and so "YTpi".
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned cast a byte above 127 could sign-extend and push v >> 18 past the
    // table.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two pads: an empty user and password leave ":", encoded
  // as "Og==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace http
