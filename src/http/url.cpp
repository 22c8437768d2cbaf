// URL parsing for the requests the system builds from outside text (server
// names from the command line, server URLs from a server's answer, a proxy
// address from the user's settings). Strict where a lax reading would send
// a request somewhere the text did not plainly name.
#include "http/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/ascii_case.h"
#include "util/render.h"

namespace http {
namespace {

// Turns text into a Url and back into absolute addresses, refusing input whose target would be
// unclear. parseUrl rejects control bytes, then peels parts off in a fixed order: fragment,
// scheme, query, path, and last the authority, which is split into userinfo, hostname and port.
// The helper steps return bare reasons, and parseUrl puts the quoted URL in front of them.
// resolveReference runs a redirect target through the same parser before joining it to its base.
// No state is kept between calls.
bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters of a registered name or IPv4 address, with percent escapes and
// the bytes of UTF-8 names.
bool isHostChar(char c) {
  // The cast matters: a UTF-8 byte may be negative as a plain char, which std::isalnum must not be
  // given.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// "@" is not accepted, so in "a@b@host" the split at the last "@" leaves "a@b", which is refused.
bool isUserinfoChar(char c) { return isHostChar(c) || c == ':'; }

// The steps of parseUrl. Each takes its part off the front of `rest` (or
// reads `authority`) into `url`, and fails with the reason alone; parseUrl
// names the URL.
using Reason = util::Status;
util::Unexpected reason(std::string text) { return util::fail(util::Error::New(std::move(text))); }

// A scheme is letters, digits, "+", "-", "." up to the first ":", starting
// with a letter; anything else before a ":" is part of a path.
Reason takeScheme(std::string_view& rest, Url& url) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return util::ok();
  const std::string_view candidate = rest.substr(0, colon);
  if (colon == 0) return reason("missing protocol scheme");
  if (std::isalpha(static_cast<unsigned char>(candidate[0])) &&
      std::all_of(candidate.begin(), candidate.end(), isSchemeChar)) {
    // Lowercase, so that callers can compare the scheme with "https" directly.
    url.scheme = util::toLowerAscii(candidate);
    rest.remove_prefix(colon + 1);
  }
  return util::ok();
}

// "host" or "[v6]" and, after it, ":port" or nothing.
util::Expected<std::pair<std::string_view, std::string_view>> splitHostAndPort(
    std::string_view authority) {
  if (authority.empty() || authority.front() != '[') {
    // An IPv6 address without brackets does not get through: "fe80::1" splits into "fe80:" and
    // ":1", and takeAuthority then refuses the colon left in the host name.
    const size_t c = authority.rfind(':');
    if (c == std::string_view::npos) return std::pair{authority, std::string_view()};
    // The port part keeps its colon, which lets takePort tell "host" (no port, accepted) from
    // "host:" (empty port, refused).
    return std::pair{authority.substr(0, c), authority.substr(c)};
  }
  const size_t close = authority.find(']');
  if (close == std::string_view::npos) return reason("missing ']' in host");
  const std::string_view hostname = authority.substr(0, close + 1);
  const std::string_view literal = hostname.substr(1, hostname.size() - 2);
  const bool literalOk =
      !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
        // Letters beyond the hex digits, and "%", let a zone through, as in "[fe80::1%eth0]".
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%' ||
               std::isalnum(static_cast<unsigned char>(c));
      });
  if (!literalOk) return reason(fmt::format("invalid IPv6 host {}", util::quoted(hostname)));
  const std::string_view portPart = authority.substr(close + 1);
  if (!portPart.empty() && portPart.front() != ':')
    return reason(fmt::format("invalid port {} after host", util::quoted(portPart)));
  return std::pair{hostname, portPart};
}

// The port of ":digits": at most five digits, 65535 at most.
Reason takePort(std::string_view portPart, Url& url) {
  if (portPart.empty()) return util::ok();
  const std::string_view digits = portPart.substr(1);
  // The order of the tests protects std::stoul, which throws on text without digits or out of
  // range: it sees one to five digits only. "65536" gets that far and fails on the value.
  const bool portOk =
      !digits.empty() && digits.size() <= 5 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoul(std::string(digits)) <= 65535;
  if (!portOk) return reason(fmt::format("invalid port {} after host", util::quoted(portPart)));
  url.port = std::string(digits);
  return util::ok();
}

// "userinfo@host:port".
Reason takeAuthority(std::string_view authority, Url& url) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), isUserinfoChar))
      return reason("invalid userinfo");
    url.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  auto split = splitHostAndPort(authority);
  if (!split) return util::fail(split.error());
  const auto [hostname, portPart] = *split;
  // Must run before url.host is put together below, which uses url.port.
  if (auto port = takePort(portPart, url); !port) return port;
  if (hostname.empty() || hostname.front() != '[') {
    for (const char c : hostname)
      if (!isHostChar(c))
        return reason(fmt::format("invalid character {} in host name",
                                  util::quoted(std::string_view(&c, 1))));
  }
  url.hostname = std::string(hostname);
  url.host = url.hostname + (portPart.empty() ? "" : ":" + url.port);
  return util::ok();
}

}  // namespace

util::Expected<Url> parseUrl(std::string_view text) {
  auto bad = [&](const util::Error& why) {
    return util::fail(
        util::Error::New(fmt::format("parse {}: {}", util::quoted(text), why.text())));
  };
  // Covers the whole text, the fragment included, before anything is cut off. A space passes here,
  // unlike in checkAuthority.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return bad(util::Error::New("invalid control character in URL"));
  }

  Url url;
  // The fragment has no field in Url and is dropped. Without a "#", find gives npos and substr
  // keeps everything.
  std::string_view rest = text.substr(0, text.find('#'));
  if (auto scheme = takeScheme(rest, url); !scheme) return bad(scheme.error());
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Without "//" all that is left is a path.
  if (rest.substr(0, 2) != "//") {
    if (url.scheme.empty()) {
      // Only the first segment counts: "a/b:c" is a valid path, while "1a:b" is refused as neither
      // a scheme nor a clear path.
      const std::string_view firstSegment = rest.substr(0, rest.find('/'));
      if (firstSegment.find(':') != std::string_view::npos)
        return bad(util::Error::New("first path segment in URL cannot contain colon"));
    }
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));
  url.hasAuthority = true;
  if (auto authority = takeAuthority(rest.substr(0, slash), url); !authority)
    return bad(authority.error());
  return url;
}

util::Status checkAuthority(std::string_view hostText) {
  if (hostText.empty()) return util::fail(util::Error::New("empty host"));
  for (const char c : hostText) {
    const auto u = static_cast<unsigned char>(c);
    // A colon is let through, so "host:631" passes; the port itself is not checked here.
    if (u <= 0x20 || u == 0x7f || std::string_view("/?#@\\").find(c) != std::string_view::npos)
      return util::fail(util::Error::New(fmt::format("invalid character {} in host {}",
                                                     util::quoted(std::string_view(&c, 1)),
                                                     util::quoted(hostText))));
  }
  return util::ok();
}

// The base needs a scheme and a host, as both are copied into relative results. Its userinfo is
// not carried over, since base.host does not hold it.
util::Expected<std::string> resolveReference(const Url& base, const std::string& location) {
  auto ref = parseUrl(location);
  if (!ref) return util::fail(ref.error());
  const std::string withoutFragment = location.substr(0, location.find('#'));
  if (!ref->scheme.empty()) return withoutFragment;
  if (ref->hasAuthority) return base.scheme + ":" + withoutFragment;
  const std::string origin = base.scheme + "://" + base.host;
  const std::string query = ref->query.empty() ? "" : "?" + ref->query;
  if (ref->path.empty())
    return origin + base.path +
           (ref->query.empty() && !base.query.empty() ? "?" + base.query : query);
  if (ref->path.front() == '/') return origin + ref->path + query;
  const size_t slash = base.path.rfind('/');
  // Everything after the base's last slash is replaced: "c" seen from "/a/b" becomes "/a/c". A
  // base with an empty path counts as "/".
  const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
  return origin + dir + ref->path + query;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after it, so "%4" at the end and "%zz" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%2541" becomes
      // "%41" and not "A".
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace http
