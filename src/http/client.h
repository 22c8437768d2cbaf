// The HTTP client interface of the system: one GET with the caller's
// headers and optional basic authentication, answered by a response held
// whole in memory. The Linux implementation (openssl_client_linux.cpp, over
// transport_linux.h) speaks HTTP/1.1 itself over OpenSSL; a Windows build
// implements the same interface over the platform's stack, and
// tests may swap in a fake where a real server cannot show a fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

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

// The body bound of a request that sets none.
inline constexpr size_t defaultBodyLimit = 16u << 20;

// What a redirect's body may hold: it is read and dropped, so that its
// connection can carry the next hop.
inline constexpr size_t redirectBodyLimit = 64u << 10;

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

struct ClientSettings {
  // One limit over the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{30000};
  // "http://host:port"; every request goes through it as a CONNECT tunnel.
  // Empty: never any proxy, whatever the environment says.
  std::string proxy;
  // The request fails when this many redirect responses have arrived.
  int maxRedirects = 10;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request. Fails when no response arrived (connection, name,
  // TLS, proxy tunnel, time limit, too many redirects).
  virtual util::Expected<Response> send(const Request& request) = 0;
};

// A client with its own connection pool and no cookies; the server's
// certificate is not verified; HTTP/1.1 only.
std::unique_ptr<Client> makeClient(const ClientSettings& settings);

// Once per process, before any task starts.
void globalInit();

// Shared by the implementations of Client.

// The value of an Authorization header for basic authentication.
std::string basicAuthValue(const BasicAuth& auth);

// Whether `status` sends the client to the Location it names: 301, 302,
// 303, 307 and 308.
bool isRedirect(int status);

// Whether the Authorization header of a request first sent to `firstHost`
// goes along to a redirect target on `targetHost`: only to the same host or
// a subdomain of it. Both are host names without port, compared without
// regard to case.
bool sendsAuthorizationTo(std::string_view firstHost, std::string_view targetHost);

// The absolute URL that the redirect target `location` names, seen from
// `base`.
util::Expected<std::string> resolveReference(const Url& base, const std::string& location);

// Decodes %XX escapes; anything else stays as it is.
std::string percentDecode(std::string_view text);

// Reads a response head (status line and header fields, CRLF or LF line
// ends, folded lines joined) into `response`; fails when the status line is
// not "HTTP/... NNN ...".
util::Status parseHead(std::string_view head, Response& response);

// Fails for a header name or value that cannot go on the wire as it is
// (line breaks, NUL, a name that is not a token).
util::Status checkHeader(const Header& header);

// `text` with the password of every URL in it shown as "xxxxx": what any text
// naming a proxy address goes through before it is logged or put in an
// error. Reads texts that do not parse too (a parse error quoting its input).
std::string redactProxyAddress(std::string_view text);

}  // namespace http
