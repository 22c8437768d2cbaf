// The HTTP/1.1 client on Linux, over OpenSSL and plain sockets.
//
// Each client keeps a few idle connections (one per origin, the most recent
// five), so two requests through the same client may share a connection and
// two clients never do. A client
// serves one request at a time (a mutex guards it).
//
// Redirects are followed here: the Authorization header goes only to the
// first host and its subdomains, and the one overall time limit covers every
// hop, the body included.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/client.h"
#include "http/header.h"
#include "http/idna.h"
#include "http/redact.h"
#include "http/redirects.h"
#include "http/request.h"
#include "http/response.h"
#include "http/transport_linux.h"
#include "http/url.h"
#include "http/wire.h"
#include "util/ascii_case.h"
#include "util/render.h"

namespace http {
namespace {

using http::Clock;
using http::Deadline;

bool isIpLiteral(const std::string& hostname) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, hostname.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, transport::bare(hostname).c_str(), &v6) == 1;
}

// The request target as it goes on the request line. Bytes a request line
// cannot carry (a blank, non-ASCII bytes of a redirect target) are escaped.
std::string requestTarget(const Url& url) {
  std::string raw = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) raw += "?" + url.query;
  std::string out;
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

// A connection and the bytes read from it but not used yet.
struct Connection {
  Connection(std::string k, std::unique_ptr<transport::Stream> s)
      : key(std::move(k)), stream(std::move(s)), reader(*stream) {}
  std::string key;  // scheme://host:port of the origin
  std::unique_ptr<transport::Stream> stream;
  wire::Reader reader;
};

// How a URL's host goes on the wire.
struct WireHost {
  std::string name;        // for the resolver, the Host header and CONNECT
  std::string serverName;  // for TLS; empty for an address
};

// Names outside ".local" go out in A-label form; a ".local" name is looked
// up as it is and keeps that form where it has no ASCII one. The TLS server
// name never ends in a dot (RFC 6066) and is never an address.
util::Expected<WireHost> wireHost(const std::string& hostname) {
  WireHost out;
  if (auto ascii = asciiHostName(hostname)) {
    out.name = std::move(ascii).value();
  } else if (isMulticastDnsName(hostname)) {
    out.name = hostname;
  } else {
    return util::fail(ascii.error());
  }
  const bool ascii = std::all_of(out.name.begin(), out.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!isIpLiteral(out.name) && ascii) {
    out.serverName = out.name;
    if (!out.serverName.empty() && out.serverName.back() == '.') out.serverName.pop_back();
  }
  return out;
}

class OpenSslClient final : public Client {
 public:
  explicit OpenSslClient(ClientSettings settings) : settings_(std::move(settings)) {
    if (settings_.proxy.empty()) return;
    auto proxy = parseUrl(settings_.proxy);
    if (!proxy || proxy->hostname.empty() || (proxy->scheme != "http" && !proxy->scheme.empty())) {
      proxyError_ =
          util::Error::New(fmt::format("proxyconnect: invalid proxy address {}",
                                       util::quoted(redactProxyAddress(settings_.proxy))));
      return;
    }
    transport::Proxy p;
    p.at.hostname = proxy->hostname;
    p.at.port = proxy->port.empty() ? 1080 : static_cast<uint16_t>(std::stoul(proxy->port));
    if (!proxy->userinfo.empty()) {
      const size_t colon = proxy->userinfo.find(':');
      BasicAuth credentials{percentDecode(proxy->userinfo.substr(0, colon)),
                            colon == std::string::npos
                                ? std::string()
                                : percentDecode(proxy->userinfo.substr(colon + 1))};
      p.authorization = basicAuthValue(credentials);
    }
    proxy_ = std::move(p);
  }

  util::Expected<Response> send(const Request& request) override;

 private:
  struct Hop {
    Response response;
    bool followRedirect = false;
  };

  // One request and its response on one connection; `reused` tells whether
  // the connection served an earlier request.
  util::Expected<Hop> exchange(const Url& target, const Request& request, bool withAuthorization,
                               const Deadline& deadline);
  util::Expected<std::unique_ptr<Connection>> connect(const Url& target, const WireHost& host,
                                                      const std::string& key,
                                                      const Deadline& deadline);

  ClientSettings settings_;
  std::optional<transport::Proxy> proxy_;
  std::optional<util::Error> proxyError_;
  std::mutex mu_;
  // Kept connections, oldest first.
  std::vector<std::unique_ptr<Connection>> idle_;
};

constexpr size_t maxIdleConnections = 5;

std::string buildRequest(const Url& target, const std::string& host, const Request& request,
                         bool withAuthorization) {
  const bool defaultPort = target.port.empty() ||
                           (target.scheme == "https" && target.port == "443") ||
                           (target.scheme == "http" && target.port == "80");
  std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: {}{}\r\n", requestTarget(target), host,
                                defaultPort ? "" : ":" + target.port);
  for (const Header& h : request.headers()) {
    const bool isAuthorization = util::equalsIgnoringCase(h.name, "Authorization");
    if (isAuthorization && (!withAuthorization || request.basicAuth())) continue;
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  if (withAuthorization && request.basicAuth())
    out += fmt::format("Authorization: {}\r\n", basicAuthValue(*request.basicAuth()));
  out += "Accept: */*\r\n\r\n";
  return out;
}

util::Expected<std::unique_ptr<Connection>> OpenSslClient::connect(const Url& target,
                                                                   const WireHost& host,
                                                                   const std::string& key,
                                                                   const Deadline& deadline) {
  if (proxyError_) return util::fail(*proxyError_);
  transport::Endpoint origin;
  origin.hostname = host.name;
  origin.serverName = host.serverName;
  origin.port = target.port.empty() ? (target.scheme == "https" ? 443 : 80)
                                    : static_cast<uint16_t>(std::stoul(target.port));
  auto stream = transport::open(origin, target.scheme == "https", proxy_ ? &*proxy_ : nullptr,
                                deadline, settings_.localNames);
  if (!stream) return util::fail(stream.error());
  return std::make_unique<Connection>(key, std::move(stream).value());
}

util::Expected<OpenSslClient::Hop> OpenSslClient::exchange(const Url& target,
                                                           const Request& request,
                                                           bool withAuthorization,
                                                           const Deadline& deadline) {
  auto host = wireHost(target.hostname);
  if (!host) return util::fail(host.error());
  const std::string key = target.scheme + "://" + target.host;
  const std::string wire = buildRequest(target, host->name, request, withAuthorization);

  std::unique_ptr<Connection> c;
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->key != key) continue;
    if ((*it)->stream->stillIdle()) c = std::move(*it);
    idle_.erase(it);
    break;
  }

  Hop hop;
  Response& r = hop.response;
  // A kept connection may have been closed by the server just as this
  // request went out: then the request is sent once more on a new one.
  for (bool reused = c != nullptr;; reused = false) {
    if (!c) {
      auto opened = connect(target, *host, key, deadline);
      if (!opened) return util::fail(opened.error());
      c = std::move(opened).value();
    }
    auto sent = c->stream->writeAll(wire, deadline);
    if (!sent) {
      if (reused && !deadline.passed()) {
        c.reset();
        continue;
      }
      return util::fail(sent.error());
    }
    auto head = wire::readFinalHead(c->reader, deadline);
    if (auto* failure = std::get_if<wire::HeadFailure>(&head)) {
      if (reused && failure->nothingArrived && !deadline.passed()) {
        c.reset();  // the reused connection had been closed: try a new one
        continue;
      }
      return util::fail(failure->error);
    }
    r = std::move(std::get<Response>(head));
    break;
  }

  // A redirect's small body is read and dropped so that its connection can
  // serve the next hop; a body the caller has no use for is not read at
  // all, and its connection goes with it.
  hop.followRedirect = isRedirect(r.statusCode) && !r.header("Location").empty();
  const size_t limit = hop.followRedirect ? redirectBodyLimit : request.bodyLimitFor(r.statusCode);
  bool keep = false;
  if (limit > 0) {
    auto read = wire::readBody(c->reader, r, limit, deadline);
    if (!read) return util::fail(read.error());
    keep = *read;
  }
  if (hop.followRedirect) {
    r.body.clear();
    r.bodyError.reset();
  }
  if (keep) {
    idle_.push_back(std::move(c));
    if (idle_.size() > maxIdleConnections) idle_.erase(idle_.begin());
  }
  return hop;
}

util::Expected<Response> OpenSslClient::send(const Request& request) {
  // "Get URL: reason", the reason's kind readable through it.
  auto failure = [&](const util::Error& reason) {
    return util::fail(
        util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())), reason));
  };
  auto failureText = [&](const std::string& reason) { return failure(util::Error::New(reason)); };
  for (const Header& h : request.headers())
    if (auto ok = checkHeader(h); !ok) return failure(ok.error());

  std::lock_guard lock(mu_);
  const Deadline deadline{Clock::now() + settings_.timeout, settings_.timeout};
  auto first = parseUrl(request.url());
  if (!first) return util::fail(first.error());
  const std::string firstHost = first->hostname;

  Url target = *first;
  bool withAuthorization = true;
  for (int redirects = 0;;) {
    if (deadline.passed()) return failure(deadline.exceeded());
    if (target.scheme != "https" && target.scheme != "http")
      return failureText(
          fmt::format("unsupported protocol scheme {}", util::quoted(target.scheme)));
    if (target.hostname.empty()) return failureText("no host in URL");

    auto hop = exchange(target, request, withAuthorization, deadline);
    if (!hop) return failure(hop.error());
    hop->response.requestHost = target.host;
    if (!hop->followRedirect) return std::move(hop->response);

    if (++redirects >= settings_.maxRedirects)
      return failureText(fmt::format("stopped after {} redirects", redirects));
    const std::string location = hop->response.header("Location");
    auto next = resolveReference(target, location);
    if (!next)
      return failureText(fmt::format("failed to follow Location {}: {}", util::quoted(location),
                                     next.error().text()));
    auto parsed = parseUrl(*next);
    if (!parsed) return failure(parsed.error());
    target = std::move(parsed).value();
    withAuthorization = sendsAuthorizationTo(firstHost, target.hostname);
  }
}

}  // namespace

std::unique_ptr<Client> makeClient(const ClientSettings& settings) {
  globalInit();
  return std::make_unique<OpenSslClient>(settings);
}

void globalInit() { transport::globalInit(); }

}  // namespace http
