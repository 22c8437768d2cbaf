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
#include <fmt/format.h>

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
#include "http/text.h"
#include "http/transport_linux.h"
#include "util/render.h"

namespace http {
namespace {

using transport::Clock;
using transport::Deadline;

// curl and most servers stop at 100 KiB of header fields.
constexpr size_t maxHeadSize = 100 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a comma-separated header value lists `token`.
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equalsNoCase(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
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

// A connection with the bytes read from it but not used yet.
struct Connection {
  std::string key;  // scheme://host:port of the origin
  std::unique_ptr<transport::Stream> stream;
  std::string buffer;
  size_t used = 0;

  size_t available() const { return buffer.size() - used; }
  std::string_view unread() const { return std::string_view(buffer).substr(used); }

  // Reads more bytes; false at the end of the stream.
  util::Expected<bool> fill(const Deadline& deadline) {
    if (used > 0 && used == buffer.size()) {
      buffer.clear();
      used = 0;
    }
    char chunk[16384];
    auto n = stream->read(chunk, sizeof chunk, deadline);
    if (!n) return util::fail(n.error());
    buffer.append(chunk, *n);
    return *n > 0;
  }
};

// A failure to read the head, and whether any byte of it had arrived (a
// reused connection the server had closed shows no byte at all).
struct HeadFailure {
  util::Error error;
  bool nothingArrived;
};

// Reads one head, up to and without its blank line.
std::variant<std::string, HeadFailure> readHead(Connection& c, const Deadline& deadline) {
  const size_t startedWith = c.available();
  for (size_t searchFrom = 0;;) {
    const std::string_view unread = c.unread();
    const size_t end = unread.find("\n\r\n", searchFrom);
    const size_t bareEnd = unread.find("\n\n", searchFrom);
    if (end != std::string_view::npos || bareEnd != std::string_view::npos) {
      const bool crlf =
          end != std::string_view::npos && (bareEnd == std::string_view::npos || end < bareEnd);
      const size_t headLength = crlf ? end + 1 : bareEnd + 1;
      std::string head(unread.substr(0, headLength));
      c.used += headLength + (crlf ? 2 : 1);
      return head;
    }
    if (unread.size() > maxHeadSize)
      return HeadFailure{util::Error::New("response head too large"), false};
    searchFrom = unread.size() < 2 ? 0 : unread.size() - 2;
    auto more = c.fill(deadline);
    if (!more) return HeadFailure{more.error(), startedWith == 0 && c.available() == 0};
    if (!*more) {
      const bool nothing = startedWith == 0 && c.available() == 0;
      return HeadFailure{
          util::Error::New(nothing ? "empty reply from server" : "connection closed in the head"),
          nothing};
    }
  }
}

util::Status readExactly(Connection& c, size_t count, std::string& out, const Deadline& deadline) {
  while (count > 0) {
    if (c.available() == 0) {
      auto more = c.fill(deadline);
      if (!more) return util::fail(more.error());
      if (!*more)
        return util::fail(util::Error::New(
            fmt::format("connection closed with {} bytes of the body missing", count)));
    }
    const size_t take = std::min(count, c.available());
    out.append(c.unread().substr(0, take));
    c.used += take;
    count -= take;
  }
  return util::ok();
}

util::Expected<std::string> readLine(Connection& c, const Deadline& deadline) {
  for (;;) {
    const std::string_view unread = c.unread();
    if (const size_t nl = unread.find('\n'); nl != std::string_view::npos) {
      std::string line(unread.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.used += nl + 1;
      return line;
    }
    if (unread.size() > 8192) return util::fail(util::Error::New("chunk line too long"));
    auto more = c.fill(deadline);
    if (!more) return util::fail(more.error());
    if (!*more) return util::fail(util::Error::New("connection closed in a chunked body"));
  }
}

util::Status readChunked(Connection& c, std::string& out, const Deadline& deadline) {
  for (;;) {
    auto line = readLine(c, deadline);
    if (!line) return util::fail(line.error());
    const std::string_view sizeText =
        trimBlanks(std::string_view(*line).substr(0, line->find(';')));
    uint64_t size = 0;
    const auto [end, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size())
      return util::fail(util::Error::New("invalid chunk size"));
    if (size == 0) break;
    if (auto read = readExactly(c, size, out, deadline); !read) return read;
    auto after = readLine(c, deadline);
    if (!after) return util::fail(after.error());
    if (!after->empty()) return util::fail(util::Error::New("invalid chunk end"));
  }
  // Trailer fields, up to the blank line, are read and dropped.
  for (size_t trailers = 0;; trailers += 1) {
    auto line = readLine(c, deadline);
    if (!line) return util::fail(line.error());
    if (line->empty()) return util::ok();
    if (trailers > 100) return util::fail(util::Error::New("too many trailer fields"));
  }
}

util::Status readToEnd(Connection& c, std::string& out, const Deadline& deadline) {
  out.append(c.unread());
  c.used = c.buffer.size();
  for (;;) {
    auto more = c.fill(deadline);
    if (!more) return util::fail(more.error());
    if (!*more) return util::ok();
    out.append(c.unread());
    c.used = c.buffer.size();
  }
}

// The body length a Content-Length header gives: identical repeats are one
// value, anything else is no length.
std::optional<uint64_t> contentLength(std::string_view value) {
  std::optional<uint64_t> length;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = trimBlanks(value.substr(0, comma));
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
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
  util::Expected<std::unique_ptr<Connection>> connect(const Url& target, const std::string& key,
                                                      const Deadline& deadline);

  ClientSettings settings_;
  std::optional<transport::Proxy> proxy_;
  std::optional<util::Error> proxyError_;
  std::mutex mu_;
  // Kept connections, oldest first.
  std::vector<std::unique_ptr<Connection>> idle_;
};

constexpr size_t maxIdleConnections = 5;

std::string buildRequest(const Url& target, const Request& request, bool withAuthorization) {
  const bool defaultPort = target.port.empty() ||
                           (target.scheme == "https" && target.port == "443") ||
                           (target.scheme == "http" && target.port == "80");
  std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", requestTarget(target),
                                defaultPort ? target.hostname : target.host);
  for (const Header& h : request.headers()) {
    const bool isAuthorization = equalsNoCase(h.name, "Authorization");
    if (isAuthorization && (!withAuthorization || request.basicAuth())) continue;
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  if (withAuthorization && request.basicAuth())
    out += fmt::format("Authorization: {}\r\n", basicAuthValue(*request.basicAuth()));
  out += "Accept: */*\r\n\r\n";
  return out;
}

util::Expected<std::unique_ptr<Connection>> OpenSslClient::connect(const Url& target,
                                                                   const std::string& key,
                                                                   const Deadline& deadline) {
  if (proxyError_) return util::fail(*proxyError_);
  transport::Endpoint origin;
  origin.hostname = target.hostname;
  origin.port = target.port.empty() ? (target.scheme == "https" ? 443 : 80)
                                    : static_cast<uint16_t>(std::stoul(target.port));
  auto stream =
      transport::open(origin, target.scheme == "https", proxy_ ? &*proxy_ : nullptr, deadline);
  if (!stream) return util::fail(stream.error());
  auto c = std::make_unique<Connection>();
  c->key = key;
  c->stream = std::move(stream).value();
  return c;
}

util::Expected<OpenSslClient::Hop> OpenSslClient::exchange(const Url& target,
                                                           const Request& request,
                                                           bool withAuthorization,
                                                           const Deadline& deadline) {
  const std::string key = target.scheme + "://" + target.host;
  const std::string wire = buildRequest(target, request, withAuthorization);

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
      auto opened = connect(target, key, deadline);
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
    // Informational answers come before the real one and are dropped.
    bool firstHead = true;
    do {
      auto read = readHead(*c, deadline);
      if (auto* failure = std::get_if<HeadFailure>(&read)) {
        if (firstHead && reused && failure->nothingArrived && !deadline.passed()) break;
        return util::fail(failure->error);
      }
      firstHead = false;
      r = Response{};
      if (auto parsed = parseHead(std::get<std::string>(read), r); !parsed)
        return util::fail(parsed.error());
    } while (r.statusCode >= 100 && r.statusCode < 200);
    if (!firstHead) break;
    c.reset();  // the reused connection had been closed: try a new one
  }

  bool keep = r.protocol == "HTTP/1.1" ? !listsToken(r.header("Connection"), "close")
                                       : listsToken(r.header("Connection"), "keep-alive");

  hop.followRedirect = isRedirect(r.statusCode) && !r.header("Location").empty();
  const bool noBody = r.statusCode == 204 || r.statusCode == 304;
  util::Status body = util::ok();
  if (hop.followRedirect || (request.readBodyFor && !request.readBodyFor(r.statusCode))) {
    keep = false;  // the body is not wanted; the connection goes with it
  } else if (noBody) {
    // nothing follows the head
  } else if (const std::string te = r.header("Transfer-Encoding"); !te.empty()) {
    const std::string_view last = trimBlanks(std::string_view(te).substr(te.rfind(',') + 1));
    if (equalsNoCase(last, "chunked")) {
      body = readChunked(*c, r.body, deadline);
    } else {
      body = readToEnd(*c, r.body, deadline);
      keep = false;
    }
  } else if (const std::string cl = r.header("Content-Length"); !cl.empty()) {
    if (auto length = contentLength(cl)) {
      body = readExactly(*c, *length, r.body, deadline);
    } else {
      body =
          util::fail(util::Error::New(fmt::format("invalid Content-Length {}", util::quoted(cl))));
    }
  } else {
    body = readToEnd(*c, r.body, deadline);
    keep = false;
  }
  if (!body) {
    r.bodyError = body.error();
    keep = false;
  }
  if (keep && c->available() == 0) {
    idle_.push_back(std::move(c));
    if (idle_.size() > maxIdleConnections) idle_.erase(idle_.begin());
  }
  return hop;
}

util::Expected<Response> OpenSslClient::send(const Request& request) {
  auto failure = [&](const std::string& reason) {
    return util::fail(util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())),
                                        util::Error::New(reason)));
  };
  for (const Header& h : request.headers())
    if (auto ok = checkHeader(h); !ok) return failure(ok.error().text());

  std::lock_guard lock(mu_);
  const Deadline deadline{Clock::now() + settings_.timeout, settings_.timeout};
  auto first = parseUrl(request.url());
  if (!first) return util::fail(first.error());
  const std::string firstHost = first->hostname;

  Url target = *first;
  bool withAuthorization = true;
  for (int redirects = 0;;) {
    if (deadline.passed()) return failure(deadline.exceeded().text());
    if (target.scheme != "https" && target.scheme != "http")
      return failure(fmt::format("unsupported protocol scheme {}", util::quoted(target.scheme)));
    if (target.hostname.empty()) return failure("no host in URL");

    auto hop = exchange(target, request, withAuthorization, deadline);
    if (!hop) return failure(hop.error().text());
    hop->response.requestHost = target.host;
    if (!hop->followRedirect) return std::move(hop->response);

    if (++redirects >= settings_.maxRedirects)
      return failure(fmt::format("stopped after {} redirects", redirects));
    const std::string location = hop->response.header("Location");
    auto next = resolveReference(target, location);
    if (!next)
      return failure(fmt::format("failed to follow Location {}: {}", util::quoted(location),
                                 next.error().text()));
    auto parsed = parseUrl(*next);
    if (!parsed) return failure(parsed.error().text());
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
